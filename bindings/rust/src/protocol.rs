//! The daemon protocol (docs/daemon-protocol.md): every message is an
//! 8-byte header ('V' 'K', type, 0, u32 payload length, little-endian) and a
//! payload of the one length its type allows.

/// The first version with the waiting read; this client reads no status
/// record, so it needs nothing of a later version.
pub const VERSION: u16 = 3;
pub const HEADER_BYTES: usize = 8;
pub const MAX_DRAW: usize = 65536;
const MAX_REFUSAL: u32 = 200;
/// The longest wait one read request may ask for.
pub const MAX_READ_WAIT: std::time::Duration = std::time::Duration::from_millis(2000);

pub const HELLO: u8 = 0x01;
pub const AVAILABLE: u8 = 0x03;
pub const READ: u8 = 0x05;
pub const WELCOME: u8 = 0x81;
pub const AVAILABLE_IS: u8 = 0x83;
pub const READ_BYTES: u8 = 0x85;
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

/// Asks for up to `count` bytes, the daemon waiting up to `wait` (at most
/// MAX_READ_WAIT, rounded up to a millisecond) for the first of them.
pub fn read(count: usize, wait: std::time::Duration) -> Vec<u8> {
    let ms = ((wait.min(MAX_READ_WAIT).as_micros() + 999) / 1000) as u32;
    let mut payload = (count as u32).to_le_bytes().to_vec();
    payload.extend_from_slice(&ms.to_le_bytes());
    message(READ, &payload)
}

/// The newest version a daemon speaks, from its refusal of this client's
/// greeting ("this vornakd speaks protocol version 1 only", "... versions 1
/// to 2 only"); None for a refusal of another kind.
pub fn refused_version(reason: &str) -> Option<u16> {
    let rest = reason.strip_prefix("this vornakd speaks protocol version")?.strip_suffix(" only")?;
    rest.split_whitespace().last()?.parse().ok()
}

/// Checks an answer's header: the magic, byte 3, the type expected (or a
/// refusal where `refusal_allowed`) and the one length that type allows;
/// `draw_count` is the most a read-bytes answer may carry. The type and
/// length.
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
            READ_BYTES => length as usize <= draw_count,
            AVAILABLE_IS => length == 4,
            _ => false,
        }
    };
    if !ok {
        return Err(format!("answer out of protocol (type 0x{:02x} with {} payload bytes)", kind, length));
    }
    Ok((kind, length as usize))
}
