//! The daemon protocol (docs/daemon-protocol.md): every message is an
//! 8-byte header ('V' 'K', type, 0, u32 payload length, little-endian) and a
//! payload of the one length its type allows.

pub const VERSION: u16 = 1;
pub const HEADER_BYTES: usize = 8;
pub const MAX_DRAW: usize = 65536;
const MAX_REFUSAL: u32 = 200;

pub const HELLO: u8 = 0x01;
pub const DRAW: u8 = 0x02;
pub const AVAILABLE: u8 = 0x03;
pub const WELCOME: u8 = 0x81;
pub const BYTES: u8 = 0x82;
pub const AVAILABLE_IS: u8 = 0x83;
pub const REFUSED: u8 = 0x8F;

pub fn message(kind: u8, payload: &[u8]) -> Vec<u8> {
    let mut m = vec![b'V', b'K', kind, 0];
    m.extend_from_slice(&(payload.len() as u32).to_le_bytes());
    m.extend_from_slice(payload);
    m
}

pub fn hello() -> Vec<u8> {
    let mut payload = VERSION.to_le_bytes().to_vec();
    payload.extend_from_slice(&[0, 0]);
    message(HELLO, &payload)
}

pub fn draw(count: usize) -> Vec<u8> {
    let mut payload = (count as u32).to_le_bytes().to_vec();
    payload.extend_from_slice(&[0, 0, 0, 0]);
    message(DRAW, &payload)
}

/// Checks an answer's header: the magic, byte 3, the type expected (or a
/// refusal where `refusal_allowed`) and the one length that type allows;
/// `draw_count` is the count a bytes answer may carry. The type and length.
pub fn parse_header(h: &[u8; HEADER_BYTES], want: u8, draw_count: usize, refusal_allowed: bool) -> Result<(u8, usize), String> {
    if h[0] != b'V' || h[1] != b'K' || h[3] != 0 {
        return Err(format!("answer out of protocol (header {:02x?})", h));
    }
    let kind = h[2];
    let length = u32::from_le_bytes([h[4], h[5], h[6], h[7]]);
    let ok = if kind == REFUSED && refusal_allowed {
        (1..=MAX_REFUSAL).contains(&length)
    } else if kind != want {
        return Err(format!("answer out of protocol (type 0x{:02x} where 0x{:02x} was due)", kind, want));
    } else {
        match kind {
            WELCOME => length == 8,
            BYTES => length == 0 || length as usize == draw_count,
            AVAILABLE_IS => length == 4,
            _ => false,
        }
    };
    if !ok {
        return Err(format!("answer out of protocol (type 0x{:02x} with {} payload bytes)", kind, length));
    }
    Ok((kind, length as usize))
}
