package vornak

import (
	"encoding/binary"
	"fmt"
)

// The daemon protocol (docs/daemon-protocol.md): every message is an 8-byte
// header ('V' 'K', type, 0, u32 payload length, little-endian) and a
// payload of the one length its type allows.

// ProtocolVersion is the version of the daemon protocol this client speaks.
const ProtocolVersion = 1

const (
	headerBytes   = 8
	maxDraw       = 65536
	maxRefusal    = 200
	welcomeBytes  = 8
	availableSize = 4

	typeHello     = 0x01
	typeDraw      = 0x02
	typeAvailable = 0x03
	typeWelcome   = 0x81
	typeBytes     = 0x82
	typeAvailIs   = 0x83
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

func drawMessage(count int) []byte {
	m := make([]byte, headerBytes+8)
	putHeader(m, typeDraw, 8)
	binary.LittleEndian.PutUint32(m[8:], uint32(count))
	return m
}

func availableMessage() []byte {
	m := make([]byte, headerBytes)
	putHeader(m, typeAvailable, 0)
	return m
}

// parseHeader checks an answer's header: the magic, byte 3, the type
// expected (or a refusal where `refusalAllowed`) and the one length that
// type allows; `drawCount` is the count a bytes answer may carry.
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
	case kind == typeBytes:
		ok = length == 0 || length == uint32(drawCount)
	case kind == typeAvailIs:
		ok = length == availableSize
	}
	if !ok {
		return 0, 0, fmt.Errorf("answer out of protocol (type 0x%02x with %d payload bytes)", kind, length)
	}
	return kind, int(length), nil
}
