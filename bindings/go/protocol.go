package vornak

import (
	"encoding/binary"
	"fmt"
	"strconv"
	"strings"
	"time"
)

// The daemon protocol (docs/daemon-protocol.md): every message is an 8-byte
// header ('V' 'K', type, 0, u32 payload length, little-endian) and a
// payload of the one length its type allows.

// ProtocolVersion is the version of the daemon protocol this client speaks:
// the first with the waiting read. This client reads no status record, so
// it needs nothing of a later version.
const ProtocolVersion = 3

const (
	headerBytes   = 8
	maxDraw       = 65536
	maxRefusal    = 200
	welcomeBytes  = 8
	availableSize = 4
	// maxReadWait is the longest wait one read request may ask for.
	maxReadWait = 2000 * time.Millisecond

	typeHello     = 0x01
	typeAvailable = 0x03
	typeRead      = 0x05
	typeWelcome   = 0x81
	typeAvailIs   = 0x83
	typeReadBytes = 0x85
	typeRefused   = 0x8F
)

func putHeader(out []byte, kind byte, length int) {
	out[0], out[1], out[2], out[3] = 'V', 'K', kind, 0
	binary.LittleEndian.PutUint32(out[4:8], uint32(length))
}

func helloMessage() []byte {
	m := make([]byte, headerBytes+4)
	putHeader(m, typeHello, 4)
	binary.LittleEndian.PutUint16(m[8:], ProtocolVersion)
	return m
}

// readMessage asks for up to count bytes, the daemon waiting up to `wait`
// (at most maxReadWait, rounded up to a millisecond) for the first of them.
func readMessage(count int, wait time.Duration) []byte {
	ms := (wait + time.Millisecond - 1) / time.Millisecond
	if ms < 0 {
		ms = 0
	}
	if ms > maxReadWait/time.Millisecond {
		ms = maxReadWait / time.Millisecond
	}
	m := make([]byte, headerBytes+8)
	putHeader(m, typeRead, 8)
	binary.LittleEndian.PutUint32(m[8:], uint32(count))
	binary.LittleEndian.PutUint32(m[12:], uint32(ms))
	return m
}

func availableMessage() []byte {
	m := make([]byte, headerBytes)
	putHeader(m, typeAvailable, 0)
	return m
}

// parseHeader checks an answer's header: the magic, byte 3, the type
// expected (or a refusal where `refusalAllowed`) and the one length that
// type allows; `drawCount` is the most a read-bytes answer may carry.
func parseHeader(h []byte, want byte, drawCount int, refusalAllowed bool) (byte, int, error) {
	if h[0] != 'V' || h[1] != 'K' || h[3] != 0 {
		return 0, 0, fmt.Errorf("answer out of protocol (header % x)", h)
	}
	kind := h[2]
	length := binary.LittleEndian.Uint32(h[4:8])
	ok := false
	switch {
	case kind == typeRefused && refusalAllowed:
		ok = length >= 1 && length <= maxRefusal
	case kind != want:
		return 0, 0, fmt.Errorf("answer out of protocol (type 0x%02x where 0x%02x was due)", kind, want)
	case kind == typeWelcome:
		ok = length == welcomeBytes
	case kind == typeReadBytes:
		ok = length <= uint32(drawCount)
	case kind == typeAvailIs:
		ok = length == availableSize
	}
	if !ok {
		return 0, 0, fmt.Errorf("answer out of protocol (type 0x%02x with %d payload bytes)", kind, length)
	}
	return kind, int(length), nil
}

// refusedVersion tells the newest version a daemon speaks from its refusal
// of this client's greeting ("this vornakd speaks protocol version 1 only",
// "... versions 1 to 2 only"); false for a refusal of another kind.
func refusedVersion(reason string) (uint16, bool) {
	const prefix = "this vornakd speaks protocol version"
	if !strings.HasPrefix(reason, prefix) || !strings.HasSuffix(reason, " only") {
		return 0, false
	}
	words := strings.Fields(strings.TrimSuffix(reason, " only"))
	version, err := strconv.ParseUint(words[len(words)-1], 10, 16)
	if err != nil {
		return 0, false
	}
	return uint16(version), true
}
