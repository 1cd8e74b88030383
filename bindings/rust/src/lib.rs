//! Device random bytes from vornakd, the daemon that owns a host's vornak
//! hardware random-number generators, over its Unix socket (Windows: its
//! named pipe). No dependency; with the feature `rand_core`, the
//! `RngCore` and `CryptoRng` traits of rand_core 0.6.
//!
//! ```no_run
//! use std::io::Read;
//! let mut key = [0u8; 32];
//! vornak::Client::new().read_exact(&mut key)?;   // device bytes, or an error
//! # Ok::<(), std::io::Error>(())
//! ```
//!
//! Every byte handed out is a device byte: a read fills the whole buffer or
//! fails, and a failed read leaves zeros in the buffer.

mod link;
mod protocol;
#[cfg(feature = "rand_core")]
pub mod rng;

use std::fmt;
use std::io;
use std::sync::Mutex;
use std::time::{Duration, Instant};

use link::Link;
pub use protocol::VERSION as PROTOCOL_VERSION;

/// How long a read waits for device bytes to arrive before it fails.
pub const DEFAULT_TIMEOUT: Duration = Duration::from_secs(2);
/// The time limit of every request and its answer, as the library's.
const EXCHANGE_LIMIT: Duration = Duration::from_secs(5);

/// Why a read failed. Each carries the daemon's address.
#[derive(Debug)]
pub enum Error {
    /// No daemon answers at the address.
    Unreachable { address: String, source: io::Error },
    /// The connection failed or stalled during an exchange.
    WentAway { address: String, source: io::Error },
    /// An answer the protocol does not allow.
    OutOfProtocol { address: String, what: String },
    /// The daemon refused this client, for the reason given.
    Refused { address: String, reason: String },
    /// The daemon speaks another version of the protocol.
    Version { address: String, version: u16 },
    /// No device bytes arrived for the time limit.
    NoDeviceBytes { address: String, waited: Duration },
    /// VORNAK_DAEMON is `off`.
    Off,
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Error::Unreachable { address, source } => write!(f, "vornak: cannot reach vornakd at {}: {}", address, source),
            Error::WentAway { address, source } => write!(f, "vornak: vornakd at {} went away: {}", address, source),
            Error::OutOfProtocol { address, what } => write!(f, "vornak: vornakd at {}: {}", address, what),
            Error::Refused { address, reason } => {
                write!(f, "vornak: vornakd at {} refused the connection: {:?}", address, reason)
            }
            Error::Version { address, version } => write!(
                f,
                "vornak: vornakd at {} speaks protocol version {}, this client version {}",
                address,
                version,
                protocol::VERSION
            ),
            Error::NoDeviceBytes { address, waited } => {
                write!(f, "vornak: vornakd at {} had no device bytes for {:?}", address, waited)
            }
            Error::Off => write!(f, "vornak: VORNAK_DAEMON is off, and this client reaches devices through vornakd only"),
        }
    }
}

impl std::error::Error for Error {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            Error::Unreachable { source, .. } | Error::WentAway { source, .. } => Some(source),
            _ => None,
        }
    }
}

impl From<Error> for io::Error {
    fn from(e: Error) -> io::Error {
        let kind = match &e {
            Error::Unreachable { .. } | Error::Off => io::ErrorKind::NotConnected,
            Error::WentAway { .. } => io::ErrorKind::BrokenPipe,
            Error::OutOfProtocol { .. } | Error::Version { .. } => io::ErrorKind::InvalidData,
            Error::Refused { .. } => io::ErrorKind::ConnectionRefused,
            Error::NoDeviceBytes { .. } => io::ErrorKind::TimedOut,
        };
        io::Error::new(kind, e)
    }
}

struct State {
    link: Option<Link>,
    largest: usize,
    devices: u16,
}

/// A client of vornakd, safe to share between threads (`&Client` reads
/// too): each read holds the connection for itself, so one read's bytes are
/// consecutive device bytes and no byte goes to two reads. It connects at
/// its first read, and again after the daemon went away.
pub struct Client {
    address: Option<String>,
    timeout: Duration,
    exchange: Duration,
    state: Mutex<State>,
}

impl Default for Client {
    fn default() -> Self {
        Client::new()
    }
}

fn wipe(b: &mut [u8]) {
    for byte in b.iter_mut() {
        // SAFETY: a valid, aligned, exclusive reference.
        unsafe { std::ptr::write_volatile(byte, 0) };
    }
    std::sync::atomic::compiler_fence(std::sync::atomic::Ordering::SeqCst);
}

impl Client {
    /// The daemon at VORNAK_DAEMON (read at each connect), else
    /// /run/vornak/vornakd.sock (Windows: \\.\pipe\vornak).
    pub fn new() -> Client {
        Client { address: None, timeout: DEFAULT_TIMEOUT, exchange: EXCHANGE_LIMIT, state: Mutex::new(State { link: None, largest: protocol::MAX_DRAW, devices: 0 }) }
    }

    /// The daemon at `address` (a socket path; on Windows a pipe's name or
    /// path).
    pub fn with_address(address: &str) -> Client {
        Client { address: Some(address.to_string()), ..Client::new() }
    }

    /// How long a read waits for the daemon's pool to hold the bytes it
    /// still lacks (DEFAULT_TIMEOUT unless set).
    pub fn timeout(mut self, timeout: Duration) -> Client {
        self.timeout = timeout;
        self
    }

    #[doc(hidden)]
    pub fn exchange_limit(mut self, limit: Duration) -> Client {
        self.exchange = limit;
        self
    }

    fn address(&self) -> Result<String, Error> {
        let name = match &self.address {
            Some(a) => a.clone(),
            None => std::env::var("VORNAK_DAEMON").unwrap_or_default(),
        };
        match name.as_str() {
            "off" => Err(Error::Off),
            "" => Ok(link::DEFAULT_ADDRESS.to_string()),
            _ => Ok(link::daemon_address(&name)),
        }
    }

    fn lock(&self) -> std::sync::MutexGuard<'_, State> {
        // A panic while holding the lock leaves a connection that may be
        // in the middle of an exchange: drop it.
        self.state.lock().unwrap_or_else(|poisoned| {
            let mut state = poisoned.into_inner();
            state.link = None;
            state
        })
    }

    fn connect(&self, state: &mut State) -> Result<(), Error> {
        let address = self.address()?;
        let mut link = Link::open(&address).map_err(|source| Error::Unreachable { address: address.clone(), source })?;
        let deadline = Instant::now() + self.exchange;
        let went = |source| Error::WentAway { address: address.clone(), source };
        // A daemon that refuses this client may have written its refusal
        // and closed before the greeting went out: its answer is read anyway.
        let _ = link.send(&protocol::hello(), deadline);
        let mut header = [0u8; protocol::HEADER_BYTES];
        link.receive(&mut header, deadline).map_err(went)?;
        let (kind, length) = protocol::parse_header(&header, protocol::WELCOME, 0, true)
            .map_err(|what| Error::OutOfProtocol { address: address.clone(), what })?;
        let mut payload = vec![0u8; length];
        link.receive(&mut payload, deadline).map_err(went)?;
        if kind == protocol::REFUSED {
            let reason = String::from_utf8_lossy(&payload).into_owned();
            // A daemon older than this client refuses its greeting.
            if let Some(version) = protocol::refused_version(&reason) {
                return Err(Error::Version { address, version });
            }
            return Err(Error::Refused { address, reason });
        }
        let version = u16::from_le_bytes([payload[0], payload[1]]);
        if version != protocol::VERSION {
            return Err(Error::Version { address, version });
        }
        let largest = u32::from_le_bytes([payload[4], payload[5], payload[6], payload[7]]) as usize;
        if largest == 0 || largest > protocol::MAX_DRAW {
            return Err(Error::OutOfProtocol { address, what: format!("answer out of protocol (largest draw {})", largest) });
        }
        *state = State { link: Some(link), largest, devices: u16::from_le_bytes([payload[2], payload[3]]) };
        Ok(())
    }

    /// Sends a request and reads its answer's payload into `into` (a
    /// read-bytes answer: at most `draw_count` bytes); the answer's length,
    /// due within the exchange limit after `wait`, the time the daemon may
    /// wait before it answers. A
    /// connection kept from an earlier call that has gone (the daemon
    /// restarted, or closed it for being idle) is replaced once: the daemon
    /// takes nothing for a request it did not read, and bytes taken for an
    /// answer that was lost are lost, never served twice.
    fn request(&self, state: &mut State, message: &[u8], want: u8, into: &mut [u8], draw_count: usize, wait: Duration) -> Result<usize, Error> {
        let mut attempt = 0;
        loop {
            let fresh = state.link.is_none();
            if fresh {
                self.connect(state)?;
            }
            match self.round_trip(state, message, want, into, draw_count, wait) {
                Ok(length) => return Ok(length),
                Err(e) => {
                    state.link = None;
                    if !matches!(e, Error::WentAway { .. }) || fresh || attempt > 0 {
                        return Err(e);
                    }
                }
            }
            attempt += 1;
        }
    }

    fn round_trip(&self, state: &mut State, message: &[u8], want: u8, into: &mut [u8], draw_count: usize, wait: Duration) -> Result<usize, Error> {
        let address = self.address()?;
        let link = state.link.as_mut().expect("connected");
        let deadline = Instant::now() + wait + self.exchange;
        let went = |source| Error::WentAway { address: address.clone(), source };
        link.send(message, deadline).map_err(went)?;
        let mut header = [0u8; protocol::HEADER_BYTES];
        link.receive(&mut header, deadline).map_err(went)?;
        let (_, length) = protocol::parse_header(&header, want, draw_count, false)
            .map_err(|what| Error::OutOfProtocol { address: address.clone(), what })?;
        if length > into.len() {
            return Err(Error::OutOfProtocol { address, what: format!("answer out of protocol ({} bytes)", length) });
        }
        if let Err(source) = link.receive(&mut into[..length], deadline) {
            wipe(into);
            return Err(Error::WentAway { address, source });
        }
        Ok(length)
    }

    /// Asks for up to `p.len()` bytes, the daemon waiting up to `wait` for
    /// the first: how many came (0: none within the wait).
    fn read_some(&self, state: &mut State, p: &mut [u8], wait: Duration) -> Result<usize, Error> {
        let count = p.len();
        self.request(state, &protocol::read(count, wait), protocol::READ_BYTES, p, count, wait)
    }

    fn available_locked(&self, state: &mut State) -> Result<usize, Error> {
        let mut payload = [0u8; 4];
        self.request(state, &protocol::message(protocol::AVAILABLE, &[]), protocol::AVAILABLE_IS, &mut payload, 0, Duration::ZERO)?;
        Ok(u32::from_le_bytes(payload) as usize)
    }

    /// Fills `buf` with device bytes, all of them or none. It asks the
    /// daemon for what `buf` still lacks, takes what the pool holds and
    /// waits in the daemon's pool for the rest (the daemon wakes the read
    /// when bytes arrive);
    /// bytes that come in parts are taken as they come, and the read goes on
    /// waiting for the rest while some arrive at least once per time limit.
    /// It fails when no device byte comes for the time limit, and at once
    /// when the daemon cannot be reached or answers out of protocol. On a
    /// failure `buf` holds zeros and the bytes the daemon sent for it are
    /// lost (never served again).
    pub fn fill(&self, buf: &mut [u8]) -> Result<(), Error> {
        let mut state = self.lock();
        let mut got = 0;
        let mut deadline = Instant::now() + self.timeout;
        let mut first = true;
        let result = (|| {
            while got < buf.len() {
                let want = (buf.len() - got).min(if state.link.is_some() { state.largest } else { protocol::MAX_DRAW });
                // The first request takes what the pool holds at once
                // (vornakd serves a read that does not wait as fast as a
                // draw, one that waits through its queue of waiting reads);
                // the later ones wait.
                let wait = if first { Duration::ZERO } else { deadline.saturating_duration_since(Instant::now()).min(protocol::MAX_READ_WAIT) };
                first = false;
                let n = self.read_some(&mut state, &mut buf[got..got + want], wait)?;
                if n > 0 {
                    got += n;
                    deadline = Instant::now() + self.timeout;
                } else if Instant::now() >= deadline {
                    return Err(Error::NoDeviceBytes { address: self.address()?, waited: self.timeout });
                }
            }
            Ok(())
        })();
        if result.is_err() {
            wipe(&mut buf[..got]);
        }
        result
    }

    /// The device bytes the daemon's pool holds now.
    pub fn available(&self) -> Result<usize, Error> {
        let mut state = self.lock();
        self.available_locked(&mut state)
    }

    /// The devices the daemon served when it greeted this client
    /// (connects when not connected).
    pub fn devices(&self) -> Result<u16, Error> {
        let mut state = self.lock();
        if state.link.is_none() {
            self.connect(&mut state)?;
        }
        Ok(state.devices)
    }

    /// Ends the connection; the next read connects again.
    pub fn close(&self) {
        self.lock().link = None;
    }
}

impl io::Read for &Client {
    /// The whole buffer of device bytes, or an error (never a short read).
    fn read(&mut self, buf: &mut [u8]) -> io::Result<usize> {
        self.fill(buf)?;
        Ok(buf.len())
    }
}

impl io::Read for Client {
    /// The whole buffer of device bytes, or an error (never a short read).
    fn read(&mut self, buf: &mut [u8]) -> io::Result<usize> {
        self.fill(buf)?;
        Ok(buf.len())
    }
}
