//go:build !windows

package vornak

import (
	"bytes"
	"encoding/binary"
	"errors"
	"io"
	"net"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"testing"
	"time"
)

// A daemon played by the test: each connection is handed to `serve` with
// its number (0, 1, ...), after the listener accepted it.
type fakeDaemon struct {
	path     string
	listener net.Listener
	wg       sync.WaitGroup
	lock     sync.Mutex
	open     []net.Conn
}

// closeAll closes every connection accepted so far.
func (f *fakeDaemon) closeAll() {
	f.lock.Lock()
	defer f.lock.Unlock()
	for _, conn := range f.open {
		conn.Close()
	}
	f.open = nil
}

func startFake(t *testing.T, serve func(n int, conn net.Conn)) *fakeDaemon {
	t.Helper()
	// A short directory: a socket's path is at most 107 bytes.
	dir, err := os.MkdirTemp("", "vk")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { os.RemoveAll(dir) })
	path := filepath.Join(dir, "fake.sock")
	listener, err := net.Listen("unix", path)
	if err != nil {
		t.Fatal(err)
	}
	f := &fakeDaemon{path: path, listener: listener}
	f.wg.Add(1)
	go func() {
		defer f.wg.Done()
		for n := 0; ; n++ {
			conn, err := listener.Accept()
			if err != nil {
				return
			}
			f.lock.Lock()
			f.open = append(f.open, conn)
			f.lock.Unlock()
			f.wg.Add(1)
			go func(n int) {
				defer f.wg.Done()
				defer conn.Close()
				conn.SetDeadline(time.Now().Add(20 * time.Second))
				serve(n, conn)
			}(n)
		}
	}()
	t.Cleanup(func() {
		listener.Close()
		f.wg.Wait()
	})
	return f
}

func frame(kind byte, payload []byte) []byte {
	m := make([]byte, headerBytes, headerBytes+len(payload))
	putHeader(m, kind, len(payload))
	return append(m, payload...)
}

func welcome(version uint16) []byte {
	p := make([]byte, 8)
	binary.LittleEndian.PutUint16(p, version)
	binary.LittleEndian.PutUint16(p[2:], 1)
	binary.LittleEndian.PutUint32(p[4:], maxDraw)
	return frame(typeWelcome, p)
}

// request reads one request; its type and payload (nil at the end).
func request(conn net.Conn) (byte, []byte) {
	header := make([]byte, headerBytes)
	if _, err := io.ReadFull(conn, header); err != nil {
		return 0, nil
	}
	payload := make([]byte, binary.LittleEndian.Uint32(header[4:]))
	if _, err := io.ReadFull(conn, payload); err != nil {
		return 0, nil
	}
	return header[2], payload
}

// greeted reads the hello and answers it with a welcome of version 1.
func greeted(conn net.Conn) bool {
	kind, payload := request(conn)
	if kind != typeHello || binary.LittleEndian.Uint16(payload) != ProtocolVersion {
		return false
	}
	conn.Write(welcome(ProtocolVersion))
	return true
}

// pattern is the fake's device bytes: byte i of connection n.
func pattern(n, count int) []byte {
	b := make([]byte, count)
	for i := range b {
		b[i] = byte(n*7 + i*13 + 1)
	}
	return b
}

// answerDraws serves draws with `pattern` bytes while `serves` says so, an
// empty answer otherwise; available-is tells `held`.
func answerDraws(conn net.Conn, n int, serves func(call int) bool, held uint32) {
	for call := 0; ; call++ {
		kind, payload := request(conn)
		switch kind {
		case typeDraw:
			count := int(binary.LittleEndian.Uint32(payload))
			if serves(call) {
				conn.Write(frame(typeBytes, pattern(n, count)))
			} else {
				conn.Write(frame(typeBytes, nil))
			}
		case typeAvailable:
			var p [4]byte
			binary.LittleEndian.PutUint32(p[:], held)
			conn.Write(frame(typeAvailIs, p[:]))
		default:
			return
		}
	}
}

func allZero(b []byte) bool { return bytes.Count(b, []byte{0}) == len(b) }

// Daemons that fail in every way a client can see: each Read fails with a
// clear message, returns no byte and leaves nothing of what came in p.
func TestReadFailsClearlyOnAFaultyDaemon(t *testing.T) {
	cases := []struct {
		name  string
		serve func(n int, conn net.Conn)
		want  string
		is    error
	}{
		{"a daemon of another protocol version", func(n int, conn net.Conn) {
			request(conn)
			conn.Write(welcome(2))
		}, "speaks protocol version 2, this client version 1", ErrProtocolVersion},
		{"a refusal", func(n int, conn net.Conn) {
			conn.Write(frame(typeRefused, []byte("vornakd serves at most 256 clients at once; try again later")))
		}, `refused the connection: "vornakd serves at most 256 clients at once; try again later"`, nil},
		{"a bad magic", func(n int, conn net.Conn) {
			request(conn)
			conn.Write(append([]byte("VX"), welcome(1)[2:]...))
		}, "answer out of protocol", nil},
		{"a welcome of another length", func(n int, conn net.Conn) {
			request(conn)
			conn.Write(frame(typeWelcome, make([]byte, 12)))
		}, "answer out of protocol (type 0x81 with 12 payload bytes)", nil},
		{"a bytes answer of another count", func(n int, conn net.Conn) {
			if greeted(conn) {
				request(conn)
				conn.Write(frame(typeBytes, pattern(n, 31)))
			}
		}, "answer out of protocol (type 0x82 with 31 payload bytes)", nil},
		{"an answer of another type", func(n int, conn net.Conn) {
			if greeted(conn) {
				request(conn)
				conn.Write(frame(typeAvailIs, make([]byte, 4)))
			}
		}, "type 0x83 where 0x82 was due", nil},
		{"a daemon that never answers", func(n int, conn net.Conn) {
			if greeted(conn) {
				request(conn)
				request(conn) // until the client gives up

			}
		}, "went away", nil},
		{"a daemon that closes in the middle of an answer", func(n int, conn net.Conn) {
			if greeted(conn) {
				_, payload := request(conn)
				count := int(binary.LittleEndian.Uint32(payload))
				conn.Write(frame(typeBytes, pattern(n, count))[:headerBytes+40])
			}
		}, "went away", nil},
		{"a pool that stays short after a first part", func(n int, conn net.Conn) {
			if greeted(conn) {
				answerDraws(conn, n, func(call int) bool { return call == 0 }, 0)
			}
		}, "had no device bytes for 300ms", ErrNoDeviceBytes},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			fake := startFake(t, tc.serve)
			c := &Client{Address: fake.path, Timeout: 300 * time.Millisecond, exchange: 500 * time.Millisecond}
			defer c.Close()
			p := make([]byte, maxDraw+4096)
			n, err := c.Read(p)
			if err == nil || n != 0 {
				t.Fatalf("Read gave %d bytes and error %v", n, err)
			}
			if !strings.Contains(err.Error(), tc.want) || !strings.Contains(err.Error(), fake.path) {
				t.Errorf("error %q does not tell %q at %s", err, tc.want, fake.path)
			}
			if tc.is != nil && !errors.Is(err, tc.is) {
				t.Errorf("error %q is not %v", err, tc.is)
			}
			if !allZero(p) {
				t.Errorf("the failed Read left bytes in its buffer")
			}
		})
	}
}

// The daemon closes a connection (it restarted, or closed a connection idle
// for too long): the next Read connects again without the caller seeing it.
func TestReadConnectsAgainWhenTheDaemonClosedTheConnection(t *testing.T) {
	fake := startFake(t, func(n int, conn net.Conn) {
		if !greeted(conn) {
			return
		}
		answerDraws(conn, n, func(int) bool { return true }, 0)
	})
	c := &Client{Address: fake.path}
	defer c.Close()
	for n := 0; n < 3; n++ {
		p := make([]byte, 100)
		if _, err := c.Read(p); err != nil || !bytes.Equal(p, pattern(n, 100)) {
			t.Fatalf("Read on connection %d: %v, % x", n, err, p)
		}
		fake.closeAll()
	}
}

// A short pool is drawn from as it holds bytes: a Read larger than what the
// pool holds is served in parts, each part the count the pool held.
func TestReadTakesWhatTheShortPoolHolds(t *testing.T) {
	var asked []int
	var lock sync.Mutex
	fake := startFake(t, func(n int, conn net.Conn) {
		if !greeted(conn) {
			return
		}
		for {
			kind, payload := request(conn)
			switch kind {
			case typeDraw:
				count := int(binary.LittleEndian.Uint32(payload))
				lock.Lock()
				asked = append(asked, count)
				lock.Unlock()
				if count > 1000 {
					conn.Write(frame(typeBytes, nil))
				} else {
					conn.Write(frame(typeBytes, pattern(0, count)))
				}
			case typeAvailable:
				conn.Write(frame(typeAvailIs, []byte{0xE8, 0x03, 0, 0})) // 1000
			default:
				return
			}
		}
	})
	c := &Client{Address: fake.path}
	defer c.Close()
	p := make([]byte, 2500)
	if n, err := c.Read(p); n != 2500 || err != nil {
		t.Fatalf("Read: %d, %v", n, err)
	}
	lock.Lock()
	defer lock.Unlock()
	want := []int{2500, 1000, 1500, 1000, 500}
	if len(asked) != len(want) {
		t.Fatalf("draws asked %v, want %v", asked, want)
	}
	for i := range want {
		if asked[i] != want[i] {
			t.Fatalf("draws asked %v, want %v", asked, want)
		}
	}
	if !bytes.Equal(p[:1000], pattern(0, 1000)) || !bytes.Equal(p[2000:], pattern(0, 500)) {
		t.Errorf("the parts are not the bytes the daemon sent")
	}
}

// No daemon at the address: a clear error at once.
func TestReadWithoutADaemon(t *testing.T) {
	path := filepath.Join(t.TempDir(), "none.sock")
	c := &Client{Address: path}
	p := make([]byte, 32)
	n, err := c.Read(p)
	if n != 0 || err == nil || !strings.Contains(err.Error(), "cannot reach vornakd at "+path) {
		t.Fatalf("Read without a daemon: %d, %v", n, err)
	}
	t.Setenv("VORNAK_DAEMON", path)
	if _, err := (&Client{}).Read(p); err == nil || !strings.Contains(err.Error(), path) {
		t.Fatalf("VORNAK_DAEMON not used: %v", err)
	}
}

// A daemon that never takes a connection: once its listening queue is full
// a connect would wait; the Read fails with a clear error instead.
func TestReadGivesUpOnAListenerThatNeverAccepts(t *testing.T) {
	dir, err := os.MkdirTemp("", "vk")
	if err != nil {
		t.Fatal(err)
	}
	defer os.RemoveAll(dir)
	path := filepath.Join(dir, "full.sock")
	listener, err := net.Listen("unix", path)
	if err != nil {
		t.Fatal(err)
	}
	defer listener.Close()
	// Fill the queue: connects succeed until it is full.
	var held []net.Conn
	defer func() {
		for _, conn := range held {
			conn.Close()
		}
	}()
	for len(held) < 100000 {
		conn, err := net.Dial("unix", path)
		if err != nil {
			break
		}
		held = append(held, conn)
	}
	c := &Client{Address: path}
	n, err := c.Read(make([]byte, 32))
	if n != 0 || err == nil || !strings.Contains(err.Error(), "cannot reach vornakd at "+path) {
		t.Fatalf("Read from a listener that never accepts: %d, %v", n, err)
	}
}
