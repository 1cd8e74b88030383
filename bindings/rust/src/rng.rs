//! rand_core's traits: a `Client` is a `CryptoRng`. `try_fill_bytes` fails
//! rather than hand out anything but device bytes; the infallible methods
//! (`fill_bytes`, `next_u32`, `next_u64`) panic with the reason instead.

use rand_core::{CryptoRng, RngCore};

use crate::{Client, Error};

/// The rand_core error codes of a failed `try_fill_bytes` (rand_core 0.6
/// without its `std` feature carries a code, not a message).
pub mod codes {
    /// The daemon cannot be reached, went away, refused or is off.
    pub const NO_DAEMON: u32 = rand_core::Error::CUSTOM_START + 1;
    /// The daemon answered out of protocol or speaks another version.
    pub const PROTOCOL: u32 = rand_core::Error::CUSTOM_START + 2;
    /// No device bytes arrived for the time limit.
    pub const NO_DEVICE_BYTES: u32 = rand_core::Error::CUSTOM_START + 3;
}

impl Error {
    /// The rand_core error code of this error (see `codes`).
    pub fn rand_code(&self) -> u32 {
        match self {
            Error::Unreachable { .. } | Error::WentAway { .. } | Error::Refused { .. } | Error::Off => codes::NO_DAEMON,
            Error::OutOfProtocol { .. } | Error::Version { .. } => codes::PROTOCOL,
            Error::NoDeviceBytes { .. } => codes::NO_DEVICE_BYTES,
        }
    }
}

impl RngCore for Client {
    fn next_u32(&mut self) -> u32 {
        let mut b = [0u8; 4];
        self.fill_bytes(&mut b);
        u32::from_le_bytes(b)
    }

    fn next_u64(&mut self) -> u64 {
        let mut b = [0u8; 8];
        self.fill_bytes(&mut b);
        u64::from_le_bytes(b)
    }

    fn fill_bytes(&mut self, dest: &mut [u8]) {
        if let Err(e) = self.fill(dest) {
            panic!("{}", e);
        }
    }

    fn try_fill_bytes(&mut self, dest: &mut [u8]) -> Result<(), rand_core::Error> {
        self.fill(dest).map_err(|e| {
            rand_core::Error::from(std::num::NonZeroU32::new(e.rand_code()).expect("codes are not zero"))
        })
    }
}

impl CryptoRng for Client {}
