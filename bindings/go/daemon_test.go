//go:build !windows

package vornak

// Against the real vornakd serving one emulated device on a pty: VORNAKD
// and VORNAK_EMU name the programs (the ctest driver sets them). The
// emulator records the plaintext of every block it sends; with one device
// and this process its only client, the bytes drawn are that plaintext's
// blocks in order (blocks that found the daemon's pool full are never
// served, so a gap may fall between two blocks).

import (
	"bufio"
	"bytes"
	"crypto/rsa"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"
)

const (
	rigSerial = "BgIDBAUGBwgJCgsM"
	rigKey    = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM="
)

type rig struct {
	dir, socket, plainPath, port string
	emulator, daemon             *exec.Cmd
}

func startRig(t *testing.T) *rig {
	t.Helper()
	vornakd, emu := os.Getenv("VORNAKD"), os.Getenv("VORNAK_EMU")
	if vornakd == "" || emu == "" {
		t.Skip("VORNAKD and VORNAK_EMU do not name vornakd and the emulator: no daemon to draw from")
	}
	dir, err := os.MkdirTemp("", "vkgo")
	if err != nil {
		t.Fatal(err)
	}
	r := &rig{dir: dir, socket: filepath.Join(dir, "vornakd.sock"), plainPath: filepath.Join(dir, "plain.bin")}
	t.Cleanup(func() {
		r.stopDaemon()
		if r.emulator != nil {
			r.emulator.Process.Signal(syscall.SIGTERM) // the emulator removes its stable name
			r.emulator.Wait()
		}
		os.RemoveAll(dir)
	})
	// Under a stable name of its own: a freed pty's number goes to the next
	// pty made anywhere, and a library of another test may still try it.
	r.emulator = exec.Command(emu, "--serial", rigSerial, "--key", rigKey, "--seed", "2112", "--rate", "4000", "--stable-name",
		"--plain-out", r.plainPath)
	out, err := r.emulator.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := r.emulator.Start(); err != nil {
		t.Fatal(err)
	}
	line, err := bufio.NewReader(out).ReadString('\n')
	if err != nil {
		t.Fatalf("the emulator did not name its port: %v", err)
	}
	r.port = strings.TrimSpace(line)
	if err := os.WriteFile(filepath.Join(dir, "vnak_list.txt"), []byte(rigSerial+" "+rigKey+"\n"), 0o600); err != nil {
		t.Fatal(err)
	}
	r.startDaemon(t)
	return r
}

// startDaemon starts vornakd on the device; returns once it accepts.
func (r *rig) startDaemon(t *testing.T) {
	t.Helper()
	errFile, err := os.Create(filepath.Join(r.dir, "vornakd.err"))
	if err != nil {
		t.Fatal(err)
	}
	defer errFile.Close()
	r.daemon = exec.Command(os.Getenv("VORNAKD"), "--socket", r.socket, "--key-list",
		filepath.Join(r.dir, "vnak_list.txt"), "--verbose")
	r.daemon.Dir = r.dir
	r.daemon.Env = append(os.Environ(), "VORNAK_PORTS="+r.port, "VORNAK_READ_TIMEOUT_MS=1000")
	r.daemon.Stderr = errFile
	if err := r.daemon.Start(); err != nil {
		t.Fatal(err)
	}
	for deadline := time.Now().Add(30 * time.Second); time.Now().Before(deadline); time.Sleep(10 * time.Millisecond) {
		if conn, err := net.Dial("unix", r.socket); err == nil {
			conn.Close()
			return
		}
	}
	t.Fatalf("vornakd did not start: %s", r.daemonLog())
}

func (r *rig) stopDaemon() {
	if r.daemon != nil {
		r.daemon.Process.Signal(syscall.SIGKILL)
		r.daemon.Wait()
		r.daemon = nil
	}
}

func (r *rig) daemonLog() string {
	text, _ := os.ReadFile(filepath.Join(r.dir, "vornakd.err"))
	return string(text)
}

// plain is the plaintext the device has sent, once it holds `atLeast`.
func (r *rig) plain(atLeast int) []byte {
	var data []byte
	for deadline := time.Now().Add(10 * time.Second); time.Now().Before(deadline); time.Sleep(10 * time.Millisecond) {
		data, _ = os.ReadFile(r.plainPath)
		if len(data) >= atLeast {
			break
		}
	}
	return data
}

// blockIndices maps each 32-byte block of the stream to its index in the
// device's plaintext; an error unless every block is one the device sent,
// each later than the one before.
func (r *rig) blockIndices(stream []byte) ([]int, error) {
	if len(stream)%32 != 0 {
		return nil, fmt.Errorf("%d bytes are not whole blocks", len(stream))
	}
	plain := r.plain(len(stream))
	where := map[string]int{}
	for i := 0; i+32 <= len(plain); i += 32 {
		where[string(plain[i:i+32])] = i / 32
	}
	var indices []int
	for at := 0; at < len(stream); at += 32 {
		index, ok := where[string(stream[at:at+32])]
		if !ok {
			return nil, fmt.Errorf("the block at %d is not one the device sent", at)
		}
		if len(indices) > 0 && index <= indices[len(indices)-1] {
			return nil, fmt.Errorf("the block at %d is the device's block %d, after block %d", at, index,
				indices[len(indices)-1])
		}
		indices = append(indices, index)
	}
	return indices, nil
}

// Reads of every size, one request and beyond (the daemon serves at most
// 64 KiB a request), and rsa.GenerateKey through the shared Reader: every
// byte is the device's, in order.
func TestReadGivesTheDevicesBytes(t *testing.T) {
	r := startRig(t)
	c := &Client{Address: r.socket, Timeout: 20 * time.Second}
	defer c.Close()
	var stream []byte
	for _, size := range []int{32, 1, 31, 4096, 65536, 100000} {
		p := make([]byte, size)
		if n, err := c.Read(p); n != size || err != nil {
			t.Fatalf("Read of %d: %d, %v\n%s", size, n, err, r.daemonLog())
		}
		stream = append(stream, p...)
	}
	if devices, err := c.Devices(); devices != 1 || err != nil {
		t.Errorf("Devices: %d, %v", devices, err)
	}
	t.Setenv("VORNAK_DAEMON", r.socket)
	var taken bytes.Buffer
	key, err := rsa.GenerateKey(io.TeeReader(Reader, &taken), 2048)
	if err != nil || key.Validate() != nil {
		t.Fatalf("rsa.GenerateKey(vornak.Reader): %v", err)
	}
	Reader.Close()
	// The key took whatever it took; the stream goes on to whole blocks.
	stream = append(stream, taken.Bytes()...)
	if tail := len(stream) % 32; tail != 0 {
		p := make([]byte, 32-tail)
		if _, err := c.Read(p); err != nil {
			t.Fatal(err)
		}
		stream = append(stream, p...)
	}
	if _, err := r.blockIndices(stream); err != nil {
		t.Fatalf("%d bytes drawn (%d by rsa.GenerateKey): %v", len(stream), taken.Len(), err)
	}
}

// Goroutines sharing one Client: no block goes to two of them, and each is
// the device's.
func TestReadIsSafeForConcurrentUse(t *testing.T) {
	r := startRig(t)
	c := &Client{Address: r.socket, Timeout: 20 * time.Second}
	defer c.Close()
	const readers, reads = 4, 50
	drawn := make([][]byte, readers)
	var wg sync.WaitGroup
	errs := make(chan error, readers)
	for g := 0; g < readers; g++ {
		wg.Add(1)
		go func(g int) {
			defer wg.Done()
			for i := 0; i < reads; i++ {
				p := make([]byte, 64)
				if _, err := c.Read(p); err != nil {
					errs <- err
					return
				}
				drawn[g] = append(drawn[g], p...)
			}
		}(g)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		t.Fatal(err)
	}
	seen := map[int]int{}
	for g, bytes := range drawn {
		indices, err := r.blockIndices(bytes)
		if err != nil {
			t.Fatalf("goroutine %d: %v", g, err)
		}
		for _, index := range indices {
			if other, twice := seen[index]; twice {
				t.Fatalf("the device's block %d went to goroutines %d and %d", index, other, g)
			}
			seen[index] = g
		}
	}
	if len(seen) != readers*reads*2 {
		t.Errorf("%d blocks, want %d", len(seen), readers*reads*2)
	}
}

// The daemon goes away: a Read fails with no byte, telling so (it does not
// wait for device bytes); once a daemon
// serves again, the same Client reads from it without being told.
func TestReadAcrossADaemonRestart(t *testing.T) {
	r := startRig(t)
	c := &Client{Address: r.socket, Timeout: 20 * time.Second}
	defer c.Close()
	before := make([]byte, 64)
	if _, err := c.Read(before); err != nil {
		t.Fatal(err)
	}
	r.stopDaemon()
	p := make([]byte, 64)
	n, err := c.Read(p)
	if n != 0 || err == nil || !allZero(p) {
		t.Fatalf("Read with the daemon gone: %d, %v", n, err)
	}
	if !strings.Contains(err.Error(), "cannot reach vornakd at "+r.socket) {
		t.Errorf("error %q does not tell that the daemon is gone", err)
	}
	if errors.Is(err, ErrNoDeviceBytes) {
		t.Errorf("the Read waited for bytes from a daemon that is gone: %v", err)
	}
	r.startDaemon(t)
	after := make([]byte, 64)
	if _, err := c.Read(after); err != nil {
		t.Fatalf("Read after the restart: %v\n%s", err, r.daemonLog())
	}
	if _, err := r.blockIndices(append(before, after...)); err != nil {
		t.Fatal(err)
	}
}
