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

// greeted reads the hello and answers it with a welcome of this client's
// version.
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

// asked is a read request: the count and the wait in ms.
type asked struct{ count, waitMs int }

func readAsked(payload []byte) asked {
	return asked{int(binary.LittleEndian.Uint32(payload)), int(binary.LittleEndian.Uint32(payload[4:]))}
}

// answerReads answers reads with `pattern` bytes, as many as `serves` tells
// for the call: 0, an empty answer once the wait asked for is over; -1, an
// empty answer at once (a wait that ended as the request came).
func answerReads(conn net.Conn, n int, serves func(call int, a asked) int) {
	for call := 0; ; call++ {
		kind, payload := request(conn)
		if kind != typeRead {
			return
		}
		a := readAsked(payload)
		count := serves(call, a)
		switch {
		case count > 0:
			conn.Write(frame(typeReadBytes, pattern(n, count)))
		case count == 0:
			time.Sleep(time.Duration(a.waitMs) * time.Millisecond)
			fallthrough
		default:
			conn.Write(frame(typeReadBytes, nil))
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
		}, "speaks protocol version 2, this client version 3", ErrProtocolVersion},
		{"a daemon older than this client", func(n int, conn net.Conn) {
			request(conn)
			conn.Write(frame(typeRefused, []byte("this vornakd speaks protocol version 1 only")))
		}, "speaks protocol version 1, this client version 3", ErrProtocolVersion},
		{"a daemon of versions 1 to 2", func(n int, conn net.Conn) {
			request(conn)
			conn.Write(frame(typeRefused, []byte("this vornakd speaks protocol versions 1 to 2 only")))
		}, "speaks protocol version 2, this client version 3", ErrProtocolVersion},
		{"a refusal", func(n int, conn net.Conn) {
			conn.Write(frame(typeRefused, []byte("vornakd serves at most 256 clients at once; try again later")))
		}, `refused the connection: "vornakd serves at most 256 clients at once; try again later"`, nil},
		{"a bad magic", func(n int, conn net.Conn) {
			request(conn)
			conn.Write(append([]byte("VX"), welcome(ProtocolVersion)[2:]...))
		}, "answer out of protocol", nil},
		{"a welcome of another length", func(n int, conn net.Conn) {
			request(conn)
			conn.Write(frame(typeWelcome, make([]byte, 12)))
		}, "answer out of protocol (type 0x81 with 12 payload bytes)", nil},
		{"an answer longer than the read asked for", func(n int, conn net.Conn) {
			if greeted(conn) {
				_, payload := request(conn)
				conn.Write(frame(typeReadBytes, pattern(n, readAsked(payload).count+1)))
			}
		}, "answer out of protocol (type 0x85 with 65537 payload bytes)", nil},
		{"an answer of another type", func(n int, conn net.Conn) {
			if greeted(conn) {
				request(conn)
				conn.Write(frame(typeAvailIs, make([]byte, 4)))
			}
		}, "type 0x83 where 0x85 was due", nil},
		{"a daemon that never answers", func(n int, conn net.Conn) {
			if greeted(conn) {
				request(conn)
				request(conn) // until the client gives up

			}
		}, "went away", nil},
		{"a daemon that closes in the middle of an answer", func(n int, conn net.Conn) {
			if greeted(conn) {
				_, payload := request(conn)
				conn.Write(frame(typeReadBytes, pattern(n, readAsked(payload).count))[:headerBytes+40])
			}
		}, "went away", nil},
		{"a pool that stays empty after a first part", func(n int, conn net.Conn) {
			if greeted(conn) {
				answerReads(conn, n, func(call int, a asked) int {
					if call == 0 {
						return 100
					}
					return 0
				})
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
		answerReads(conn, n, func(call int, a asked) int { return a.count })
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

// The Read waits in the daemon's pool, one read request at a time: each
// asks for all the bytes still lacking, the first without waiting, the
// others waiting the protocol's longest wait or until the Read's own time
// limit; a wait that ends empty is followed by another, and bytes that come
// in parts are taken as they come.
func TestReadWaitsInTheDaemonsPool(t *testing.T) {
	cases := []struct {
		name    string
		timeout time.Duration
		serves  func(call int, a asked) int
		want    []int // the counts asked for
	}{
		{"a wait that ends empty, then the bytes", 5 * time.Second, func(call int, a asked) int {
			if call == 0 {
				return -1
			}
			return a.count
		}, []int{2500, 2500}},
		{"parts as the pool holds them", 5 * time.Second, func(call int, a asked) int {
			if a.count > 1000 {
				return 1000
			}
			return a.count
		}, []int{2500, 1500, 500}},
		{"a time limit under the longest wait", 300 * time.Millisecond, func(call int, a asked) int {
			if call == 0 {
				return 0
			}
			return a.count
		}, []int{2500, 2500}},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			var requests []asked
			var sent []byte
			var lock sync.Mutex
			fake := startFake(t, func(n int, conn net.Conn) {
				if !greeted(conn) {
					return
				}
				answerReads(conn, 0, func(call int, a asked) int {
					lock.Lock()
					defer lock.Unlock()
					requests = append(requests, a)
					count := tc.serves(call, a)
					if count > 0 {
						sent = append(sent, pattern(0, count)...)
					}
					return count
				})
			})
			c := &Client{Address: fake.path, Timeout: tc.timeout}
			defer c.Close()
			p := make([]byte, 2500)
			if n, err := c.Read(p); n != 2500 || err != nil {
				t.Fatalf("Read: %d, %v", n, err)
			}
			lock.Lock()
			defer lock.Unlock()
			longest := int(maxReadWait / time.Millisecond)
			if limit := int(tc.timeout / time.Millisecond); limit < longest {
				longest = limit
			}
			if len(requests) != len(tc.want) {
				t.Fatalf("requests %v, want counts %v", requests, tc.want)
			}
			if requests[0].waitMs != 0 {
				t.Errorf("the first read waits %d ms, not 0", requests[0].waitMs)
			}
			for i, a := range requests {
				if a.count != tc.want[i] || (i > 0 && (a.waitMs < 1 || a.waitMs > longest)) {
					t.Fatalf("request %d: %+v, want count %d and a wait of 1 to %d ms", i, a, tc.want[i], longest)
				}
				// The limit starts again with each part: each later read
				// waits the longest wait, where the limit is longer.
				if i > 0 && tc.timeout > maxReadWait && a.waitMs != longest {
					t.Errorf("read %d waits %d ms, not the longest wait", i, a.waitMs)
				}
			}
			if !bytes.Equal(p, sent) {
				t.Errorf("the parts are not the bytes the daemon sent")
			}
		})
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
