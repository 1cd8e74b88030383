// Command wait measures what a client waiting on an empty pool costs the
// daemon, and how soon it returns once bytes arrive, for the bindings'
// waiting read against the polling loops they had before, in the same run.
//
// A stand-in daemon on a Unix socket counts every request and controls when
// bytes "arrive": each Read of a client finds the pool empty from its first
// request on, for 1.5 s in the first round and 20 .. 70 ms (a random phase
// against a poll's sleeps) in the others; then the pool holds the bytes.
// A waiting read pending at that moment is answered then; a draw gets them
// at the client's next request. Per client:
//
//   - requests per second during the first round's 1.5 s of empty pool
//     (every request of that Read, the one that gets the bytes included;
//     status requests are not counted);
//   - from the bytes' arrival to the stand-in's answer carrying them
//     (median and p99 over the other rounds); the client returns once it
//     has read that answer, the same for every client.
//
// The clients: this package's Client (protocol version 3, the waiting
// read); the Go and Rust clients' loop as it was (version 1: a draw, when
// empty the bytes available, else a sleep of 1 ms doubling to 10 ms); the
// PKCS#11 module's loop as it was (the same with a 2 ms sleep); and any
// program named on the command line, run with VORNAK_DAEMON set to the
// stand-in, which must make ROUNDS Reads of 32 bytes (the Rust example
// `read 1600 32`, a PyKCS11 script through the module).
//
//	wait [-rounds N] [NAME=COMMAND ...]
package main

import (
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strings"
	"sync"
	"time"

	"vornak"
)

const (
	longEmpty = 1500 * time.Millisecond
	readSize  = 32
)

// standIn is the daemon played by the bench: one client at a time.
type standIn struct {
	mu       sync.Mutex
	delays   []time.Duration
	round    int
	started  time.Time // the first request of the round; zero: none yet
	requests []int
	latency  []time.Duration
}

func newStandIn(rounds int) *standIn {
	s := &standIn{delays: make([]time.Duration, rounds), requests: make([]int, rounds),
		latency: make([]time.Duration, rounds)}
	random := rand.New(rand.NewSource(29))
	s.delays[0] = longEmpty
	for i := 1; i < rounds; i++ {
		s.delays[i] = time.Duration(20000+random.Intn(50000)) * time.Microsecond
	}
	return s
}

// arrival is when the current round's bytes arrive, counting a request.
func (s *standIn) arrival() time.Time {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.round >= len(s.delays) {
		return time.Time{}
	}
	if s.started.IsZero() {
		s.started = time.Now()
	}
	s.requests[s.round]++
	return s.started.Add(s.delays[s.round])
}

// served records an answer carrying the bytes that arrived at `at`.
func (s *standIn) served(at time.Time) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.round < len(s.delays) {
		s.latency[s.round] = time.Since(at)
		s.round++
		s.started = time.Time{}
	}
}

func frame(kind byte, payload []byte) []byte {
	m := make([]byte, 8, 8+len(payload))
	m[0], m[1], m[2] = 'V', 'K', kind
	binary.LittleEndian.PutUint32(m[4:], uint32(len(payload)))
	return append(m, payload...)
}

// status is a status-is answer in version 3's records: one serving device.
func status() []byte {
	p := make([]byte, 76+4+112)
	binary.LittleEndian.PutUint32(p[76:], 1)
	binary.LittleEndian.PutUint32(p[80:], 2) // serving
	copy(p[80+4+16:], "VK-BENCH")
	return frame(0x84, p)
}

func (s *standIn) serve(conn net.Conn) {
	defer conn.Close()
	header := make([]byte, 8)
	for {
		if _, err := io.ReadFull(conn, header); err != nil {
			return
		}
		payload := make([]byte, binary.LittleEndian.Uint32(header[4:]))
		if _, err := io.ReadFull(conn, payload); err != nil {
			return
		}
		var answer []byte
		switch header[2] {
		case 0x01: // hello
			w := make([]byte, 8)
			copy(w, payload[:2])
			binary.LittleEndian.PutUint16(w[2:], 1)
			binary.LittleEndian.PutUint32(w[4:], 65536)
			answer = frame(0x81, w)
		case 0x04:
			answer = status()
		case 0x03: // available
			held := make([]byte, 4)
			if at := s.arrival(); !time.Now().Before(at) {
				binary.LittleEndian.PutUint32(held, 65536)
			}
			answer = frame(0x83, held)
		case 0x02: // draw: all at once, or nothing
			at := s.arrival()
			if !time.Now().Before(at) {
				answer = frame(0x82, make([]byte, binary.LittleEndian.Uint32(payload)))
				conn.Write(answer)
				s.served(at)
				continue
			}
			answer = frame(0x82, nil)
		case 0x05: // the waiting read
			at := s.arrival()
			end := time.Now().Add(time.Duration(binary.LittleEndian.Uint32(payload[4:])) * time.Millisecond)
			if at.Before(end) {
				// The daemon answers as the bytes arrive: no timer's slack.
				time.Sleep(time.Until(at) - 10*time.Millisecond)
				for time.Now().Before(at) {
				}
				conn.Write(frame(0x85, make([]byte, binary.LittleEndian.Uint32(payload))))
				s.served(at)
				continue
			}
			time.Sleep(time.Until(end))
			answer = frame(0x85, nil)
		default:
			return
		}
		if _, err := conn.Write(answer); err != nil {
			return
		}
	}
}

// pollingRead is the loop as it was: a draw; when empty, the bytes
// available, drawn at once when fewer than asked; else a sleep.
func pollingRead(conn net.Conn, p []byte, first, most time.Duration) error {
	exchange := func(kind byte, payload []byte) ([]byte, error) {
		if _, err := conn.Write(frame(kind, payload)); err != nil {
			return nil, err
		}
		header := make([]byte, 8)
		if _, err := io.ReadFull(conn, header); err != nil {
			return nil, err
		}
		body := make([]byte, binary.LittleEndian.Uint32(header[4:]))
		_, err := io.ReadFull(conn, body)
		return body, err
	}
	draw := func(count int) ([]byte, error) {
		payload := make([]byte, 8)
		binary.LittleEndian.PutUint32(payload, uint32(count))
		return exchange(0x02, payload)
	}
	pause := first
	for got := 0; got < len(p); {
		b, err := draw(len(p) - got)
		if err != nil {
			return err
		}
		if len(b) == 0 {
			held, err := exchange(0x03, nil)
			if err != nil {
				return err
			}
			if n := int(binary.LittleEndian.Uint32(held)); n > 0 && n < len(p)-got {
				if b, err = draw(n); err != nil {
					return err
				}
			}
		}
		if len(b) > 0 {
			got += copy(p[got:], b)
			pause = first
			continue
		}
		time.Sleep(pause)
		if pause *= 2; pause > most {
			pause = most
		}
	}
	return nil
}

func pollingClient(first, most time.Duration) func(address string, rounds int) error {
	return func(address string, rounds int) error {
		conn, err := net.Dial("unix", address)
		if err != nil {
			return err
		}
		defer conn.Close()
		hello := make([]byte, 4)
		binary.LittleEndian.PutUint16(hello, 1)
		if _, err := conn.Write(frame(0x01, hello)); err != nil {
			return err
		}
		if _, err := io.ReadFull(conn, make([]byte, 16)); err != nil {
			return err
		}
		p := make([]byte, readSize)
		for r := 0; r < rounds; r++ {
			if err := pollingRead(conn, p, first, most); err != nil {
				return err
			}
		}
		return nil
	}
}

func waitingClient(address string, rounds int) error {
	c := &vornak.Client{Address: address}
	defer c.Close()
	p := make([]byte, readSize)
	for r := 0; r < rounds; r++ {
		if _, err := c.Read(p); err != nil {
			return err
		}
	}
	return nil
}

func commandClient(command string) func(address string, rounds int) error {
	return func(address string, rounds int) error {
		cmd := exec.Command("sh", "-c", command)
		cmd.Env = append(os.Environ(), "VORNAK_DAEMON="+address, fmt.Sprintf("ROUNDS=%d", rounds))
		cmd.Stdout = io.Discard
		cmd.Stderr = os.Stderr
		return cmd.Run()
	}
}

func percentile(values []time.Duration, q float64) time.Duration {
	sorted := append([]time.Duration(nil), values...)
	sort.Slice(sorted, func(i, j int) bool { return sorted[i] < sorted[j] })
	return sorted[int(q*float64(len(sorted)-1))]
}

func run(name string, rounds int, client func(address string, rounds int) error) {
	dir, err := os.MkdirTemp("", "vkwait")
	if err != nil {
		panic(err)
	}
	defer os.RemoveAll(dir)
	address := filepath.Join(dir, "d.sock")
	listener, err := net.Listen("unix", address)
	if err != nil {
		panic(err)
	}
	defer listener.Close()
	s := newStandIn(rounds)
	go func() {
		for {
			conn, err := listener.Accept()
			if err != nil {
				return
			}
			go s.serve(conn)
		}
	}()
	if err := client(address, rounds); err != nil {
		fmt.Fprintf(os.Stderr, "%s: %v\n", name, err)
		os.Exit(1)
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	perSecond := float64(s.requests[0]) / longEmpty.Seconds()
	fmt.Printf("%-22s requests_per_s %8.2f  arrival_to_answer_us median %8.1f p99 %8.1f\n", name, perSecond,
		float64(percentile(s.latency[1:], 0.5).Microseconds()), float64(percentile(s.latency[1:], 0.99).Microseconds()))
}

func main() {
	rounds := flag.Int("rounds", 50, "Reads per client (the first with 1.5 s of empty pool)")
	flag.Parse()
	run("polling 1..10 ms (Go, Rust before)", *rounds, pollingClient(time.Millisecond, 10*time.Millisecond))
	run("polling 2 ms (PKCS#11 before)", *rounds, pollingClient(2*time.Millisecond, 2*time.Millisecond))
	run("waiting read (Go)", *rounds, waitingClient)
	for _, arg := range flag.Args() {
		name, command, ok := strings.Cut(arg, "=")
		if !ok {
			fmt.Fprintf(os.Stderr, "%s: not NAME=COMMAND\n", arg)
			os.Exit(2)
		}
		run(name, *rounds, commandClient(command))
	}
}
