// Package vornak draws device random bytes from vornakd, the daemon that
// owns a host's vornak hardware random-number generators, over its Unix
// socket (Linux) or named pipe (Windows). Standard library only, no cgo.
//
//	key, err := rsa.GenerateKey(vornak.Reader, 2048)   // in place of crypto/rand.Reader
//
// Every byte a Read returns is a device byte: when the daemon cannot serve
// the whole buffer in time the Read fails and returns no byte at all.
package vornak

import (
	"encoding/binary"
	"errors"
	"fmt"
	"os"
	"sync"
	"time"
)

// DefaultTimeout is how long a Read waits for device bytes to arrive before
// it fails.
const DefaultTimeout = 2 * time.Second

// exchangeLimit bounds every request and its answer, as the library does.
const exchangeLimit = 5 * time.Second

// ErrNoDeviceBytes is the error (through errors.Is) of a Read that the
// daemon's pool could not serve in time.
var ErrNoDeviceBytes = errors.New("no device bytes")

// ErrProtocolVersion is the error (through errors.Is) of a connection to a
// daemon that speaks another version of the protocol.
var ErrProtocolVersion = errors.New("another protocol version")

// Reader is the shared client of the daemon at the default address:
// VORNAK_DAEMON when set (read at each connect), else the system's
// default. It is an io.Reader safe for concurrent use.
var Reader = &Client{}

// Client is a connection to vornakd; the zero value is ready for use.
// Set its fields before the first Read. A Client is safe for concurrent
// use: each Read holds the connection for itself, so the bytes of one Read
// are consecutive device bytes and no byte goes to two Reads.
type Client struct {
	// Address is the daemon's socket path (Windows: pipe name or path);
	// empty: VORNAK_DAEMON, else /run/vornak/vornakd.sock (\\.\pipe\vornak).
	Address string
	// Timeout is how long a Read waits for the daemon's pool to hold the
	// bytes it still lacks; 0 means DefaultTimeout.
	Timeout time.Duration

	mu       sync.Mutex
	link     link
	largest  int // the daemon's largest draw
	devices  int
	exchange time.Duration // 0: exchangeLimit (tests set less)
}

// link is one connection to the daemon: whole messages within a deadline.
type link interface {
	send(b []byte, deadline time.Time) error
	receive(b []byte, deadline time.Time) error
	close()
}

// address is where the daemon is looked for now.
func (c *Client) address() (string, error) {
	name := c.Address
	if name == "" {
		name = os.Getenv("VORNAK_DAEMON")
	}
	if name == "off" {
		return "", errors.New("vornak: VORNAK_DAEMON is off, and this client reaches devices through vornakd only")
	}
	if name == "" {
		return defaultAddress, nil
	}
	return daemonAddress(name), nil
}

func (c *Client) limit() time.Duration {
	if c.exchange > 0 {
		return c.exchange
	}
	return exchangeLimit
}

// connectLocked opens a connection and greets the daemon.
func (c *Client) connectLocked() error {
	address, err := c.address()
	if err != nil {
		return err
	}
	l, err := openLink(address)
	if err != nil {
		return fmt.Errorf("vornak: cannot reach vornakd at %s: %w", address, err)
	}
	deadline := time.Now().Add(c.limit())
	// A daemon that refuses this client may have written its refusal and
	// closed before the greeting went out: its answer is read either way.
	l.send(helloMessage(), deadline)
	header := make([]byte, headerBytes)
	if err := l.receive(header, deadline); err != nil {
		l.close()
		return fmt.Errorf("vornak: vornakd at %s did not answer the greeting: %w", address, err)
	}
	kind, length, err := parseHeader(header, typeWelcome, 0, true)
	if err != nil {
		l.close()
		return fmt.Errorf("vornak: vornakd at %s: %v", address, err)
	}
	payload := make([]byte, length)
	if err := l.receive(payload, deadline); err != nil {
		l.close()
		return fmt.Errorf("vornak: vornakd at %s did not answer the greeting: %w", address, err)
	}
	if kind == typeRefused {
		l.close()
		// A daemon older than this client refuses its greeting.
		if version, ok := refusedVersion(string(payload)); ok {
			return versionError(address, version)
		}
		return fmt.Errorf("vornak: vornakd at %s refused the connection: %q", address, payload)
	}
	version := binary.LittleEndian.Uint16(payload[0:])
	largest := binary.LittleEndian.Uint32(payload[4:])
	if version != ProtocolVersion {
		l.close()
		return versionError(address, version)
	}
	if largest < 1 || largest > maxDraw {
		l.close()
		return fmt.Errorf("vornak: vornakd at %s: answer out of protocol (largest draw %d)", address, largest)
	}
	c.link, c.largest, c.devices = l, int(largest), int(binary.LittleEndian.Uint16(payload[2:]))
	return nil
}

func versionError(address string, version uint16) error {
	return fmt.Errorf("vornak: vornakd at %s speaks protocol version %d, this client version %d: %w",
		address, version, ProtocolVersion, ErrProtocolVersion)
}

func (c *Client) dropLocked() {
	if c.link != nil {
		c.link.close()
		c.link = nil
	}
}

// requestLocked sends a request and reads its answer's payload into `into`
// (a read-bytes answer: at most `drawCount` bytes); the answer's length.
// The answer is due within the exchange limit after `wait`, the time the
// daemon may wait before it answers.
// A connection kept from an earlier call that has gone (the daemon
// restarted, or closed it for being idle) is replaced once, transparently;
// the daemon takes nothing for a request it did not read, and bytes it
// took for a request whose answer was lost are lost, never served twice.
func (c *Client) requestLocked(message []byte, want byte, into []byte, drawCount int, wait time.Duration) (int, error) {
	for attempt := 0; ; attempt++ {
		fresh := c.link == nil
		if fresh {
			if err := c.connectLocked(); err != nil {
				return 0, err
			}
		}
		length, err, linkFailed := c.roundTripLocked(message, want, into, drawCount, wait)
		if err == nil {
			return length, nil
		}
		c.dropLocked()
		if !linkFailed || fresh || attempt > 0 {
			return 0, err
		}
	}
}

// roundTripLocked is one exchange on the open connection; linkFailed tells
// an error of the connection from an answer out of protocol.
func (c *Client) roundTripLocked(message []byte, want byte, into []byte, drawCount int, wait time.Duration) (int, error, bool) {
	address, _ := c.address()
	deadline := time.Now().Add(wait + c.limit())
	if err := c.link.send(message, deadline); err != nil {
		return 0, fmt.Errorf("vornak: vornakd at %s went away: %w", address, err), true
	}
	header := make([]byte, headerBytes)
	if err := c.link.receive(header, deadline); err != nil {
		return 0, fmt.Errorf("vornak: vornakd at %s went away: %w", address, err), true
	}
	_, length, err := parseHeader(header, want, drawCount, false)
	if err != nil {
		return 0, fmt.Errorf("vornak: vornakd at %s: %v", address, err), false
	}
	if length > len(into) {
		return 0, fmt.Errorf("vornak: vornakd at %s: answer out of protocol (%d bytes)", address, length), false
	}
	if err := c.link.receive(into[:length], deadline); err != nil {
		wipe(into)
		return 0, fmt.Errorf("vornak: vornakd at %s went away: %w", address, err), true
	}
	return length, nil, false
}

// Read fills p with device bytes, all of them or none. It asks the daemon
// for what p still lacks, takes what the pool holds and waits in the
// daemon's pool for the rest (the daemon wakes the read when bytes
// arrive); bytes that come in
// parts are taken as they come, and the Read goes on waiting for the rest
// while some arrive at least every Timeout. It fails (with
// ErrNoDeviceBytes) when no device byte comes for Timeout, and at once when
// the daemon cannot be reached or answers out of protocol. On a failure p
// holds zeros and the bytes the daemon sent for it are lost: never served
// again. A daemon that went away is connected again at the next Read.
func (c *Client) Read(p []byte) (int, error) {
	if len(p) == 0 {
		return 0, nil
	}
	c.mu.Lock()
	defer c.mu.Unlock()
	timeout := c.Timeout
	if timeout <= 0 {
		timeout = DefaultTimeout
	}
	got, first := 0, true
	deadline := time.Now().Add(timeout)
	for got < len(p) {
		want := len(p) - got
		if c.link != nil && want > c.largest {
			want = c.largest
		} else if want > maxDraw {
			want = maxDraw
		}
		// The first request takes what the pool holds at once (vornakd
		// serves a read that does not wait as fast as a draw, one that
		// waits through its queue of waiting reads); the later ones wait.
		wait := time.Duration(0)
		if !first {
			if wait = time.Until(deadline); wait > maxReadWait {
				wait = maxReadWait
			}
		}
		first = false
		n, err := c.readLocked(p[got:got+want], wait)
		if err != nil {
			wipe(p[:got])
			return 0, err
		}
		if n > 0 {
			got += n
			deadline = time.Now().Add(timeout)
			continue
		}
		if !time.Now().Before(deadline) {
			wipe(p[:got])
			address, _ := c.address()
			return 0, fmt.Errorf("vornak: vornakd at %s had no device bytes for %v: %w", address, timeout,
				ErrNoDeviceBytes)
		}
	}
	return got, nil
}

// readLocked asks for up to len(p) bytes, the daemon waiting up to `wait`
// for the first: how many came (0: none within the wait).
func (c *Client) readLocked(p []byte, wait time.Duration) (int, error) {
	if wait < 0 {
		wait = 0
	}
	return c.requestLocked(readMessage(len(p), wait), typeReadBytes, p, len(p), wait)
}

func (c *Client) availableLocked() (int, error) {
	var payload [availableSize]byte
	if _, err := c.requestLocked(availableMessage(), typeAvailIs, payload[:], 0, 0); err != nil {
		return 0, err
	}
	return int(binary.LittleEndian.Uint32(payload[:])), nil
}

// Available is the number of device bytes the daemon's pool holds now.
func (c *Client) Available() (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.availableLocked()
}

// Devices connects when not connected and tells how many devices the
// daemon served when it greeted this client.
func (c *Client) Devices() (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.link == nil {
		if err := c.connectLocked(); err != nil {
			return 0, err
		}
	}
	return c.devices, nil
}

// Close ends the connection; a later Read connects again.
func (c *Client) Close() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.dropLocked()
	return nil
}

func wipe(b []byte) {
	for i := range b {
		b[i] = 0
	}
}
