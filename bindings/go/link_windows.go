//go:build windows

package vornak

import (
	"errors"
	"fmt"
	"strings"
	"syscall"
	"time"
)

// The default address of vornakd on this system.
const defaultAddress = `\\.\pipe\vornak`

// daemonAddress completes a bare pipe name as the library does.
func daemonAddress(name string) string {
	if strings.HasPrefix(name, `\\`) {
		return name
	}
	return `\\.\pipe\` + name
}

// pipeLink is a connection to vornakd over its named pipe, with overlapped
// reads and writes so that every exchange has a time limit. The standard
// library's os.File gives a pipe neither a deadline nor overlapped I/O, so
// the calls are made through package syscall: the pipe's operations
// complete on an I/O completion port of its own, waited for with a limit
// and cancelled past it. One operation is in progress at a time.
type pipeLink struct {
	handle syscall.Handle
	port   syscall.Handle
}

const (
	fileWriteData = 0x0002 // FILE_WRITE_DATA: the daemon grants no more
	errorPipeBusy = syscall.Errno(231)
	waitTimeout   = syscall.Errno(258) // WAIT_TIMEOUT
	busyLimit     = time.Second
)

func openLink(address string) (link, error) {
	name, err := syscall.UTF16PtrFromString(address)
	if err != nil {
		return nil, err
	}
	deadline := time.Now().Add(busyLimit)
	for {
		h, err := syscall.CreateFile(name, syscall.GENERIC_READ|fileWriteData, 0, nil, syscall.OPEN_EXISTING,
			syscall.FILE_FLAG_OVERLAPPED, 0)
		if err == nil {
			port, err := syscall.CreateIoCompletionPort(h, 0, 0, 1)
			if err != nil {
				syscall.CloseHandle(h)
				return nil, err
			}
			return &pipeLink{handle: h, port: port}, nil
		}
		if errors.Is(err, syscall.ERROR_FILE_NOT_FOUND) {
			return nil, fmt.Errorf("no such pipe")
		}
		// Every instance busy: the daemon is between two clients; one that
		// offers none for a second is given up, as by the library.
		if !errors.Is(err, errorPipeBusy) || time.Now().After(deadline) {
			return nil, err
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// transfer moves all of b, each part within the deadline.
func (l *pipeLink) transfer(b []byte, deadline time.Time, write bool) error {
	for len(b) > 0 {
		var moved uint32
		overlapped := new(syscall.Overlapped)
		var err error
		if write {
			err = syscall.WriteFile(l.handle, b, &moved, overlapped)
		} else {
			err = syscall.ReadFile(l.handle, b, &moved, overlapped)
		}
		if err != nil && !errors.Is(err, syscall.ERROR_IO_PENDING) {
			return err
		}
		// Done at once or pending, the completion comes to the port.
		left := time.Until(deadline)
		if left < 0 {
			left = 0
		}
		var key uint32
		var done *syscall.Overlapped
		err = syscall.GetQueuedCompletionStatus(l.port, &moved, &key, &done, uint32(left/time.Millisecond))
		if done == nil {
			// Nothing completed in time: cancel, and wait for the cancelled
			// operation, which still refers to b and the record.
			syscall.CancelIoEx(l.handle, overlapped)
			syscall.GetQueuedCompletionStatus(l.port, &moved, &key, &done, syscall.INFINITE)
			if errors.Is(err, waitTimeout) {
				return errors.New("i/o timeout")
			}
			return err
		}
		if err != nil {
			return err
		}
		if moved == 0 && !write {
			return errors.New("the pipe was closed")
		}
		b = b[moved:]
	}
	return nil
}

func (l *pipeLink) send(b []byte, deadline time.Time) error    { return l.transfer(b, deadline, true) }
func (l *pipeLink) receive(b []byte, deadline time.Time) error { return l.transfer(b, deadline, false) }

func (l *pipeLink) close() {
	syscall.CloseHandle(l.handle)
	syscall.CloseHandle(l.port)
}
