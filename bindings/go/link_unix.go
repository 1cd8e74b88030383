//go:build !windows

package vornak

import (
	"io"
	"net"
	"time"
)

// The default address of vornakd on this system.
const defaultAddress = "/run/vornak/vornakd.sock"

func daemonAddress(name string) string { return name }

// socketLink is a connection to vornakd over its Unix stream socket.
type socketLink struct{ conn net.Conn }

// openLink connects; a local connect completes or fails at once.
func openLink(address string) (link, error) {
	conn, err := net.Dial("unix", address)
	if err != nil {
		return nil, err
	}
	return &socketLink{conn}, nil
}

func (l *socketLink) send(b []byte, deadline time.Time) error {
	if err := l.conn.SetWriteDeadline(deadline); err != nil {
		return err
	}
	_, err := l.conn.Write(b)
	return err
}

func (l *socketLink) receive(b []byte, deadline time.Time) error {
	if err := l.conn.SetReadDeadline(deadline); err != nil {
		return err
	}
	_, err := io.ReadFull(l.conn, b)
	return err
}

func (l *socketLink) close() { l.conn.Close() }
