//! One connection to the daemon: whole messages within a deadline.

use std::io;
use std::time::Instant;

#[cfg(unix)]
pub const DEFAULT_ADDRESS: &str = "/run/vornak/vornakd.sock";
#[cfg(windows)]
pub const DEFAULT_ADDRESS: &str = r"\\.\pipe\vornak";

/// The address a name stands for: on Windows a bare name is a pipe's name,
/// as for the library.
pub fn daemon_address(name: &str) -> String {
    if cfg!(windows) && !name.starts_with(r"\\") {
        format!(r"\\.\pipe\{}", name)
    } else {
        name.to_string()
    }
}

fn left(deadline: Instant) -> io::Result<std::time::Duration> {
    let now = Instant::now();
    if now >= deadline {
        return Err(io::Error::new(io::ErrorKind::TimedOut, "no answer in time"));
    }
    Ok(deadline - now)
}

#[cfg(unix)]
pub struct Link(std::os::unix::net::UnixStream);

/// How long a connect may wait for a daemon that does not take it (its
/// listening queue is full: it is stalled or overrun), as the library's.
#[cfg(unix)]
const CONNECT_LIMIT: std::time::Duration = std::time::Duration::from_secs(1);

#[cfg(unix)]
impl Link {
    /// A local connect completes or fails at once, unless the daemon's
    /// listening queue is full: then it waits, and the standard library's
    /// connect has no time limit. So the connect runs on a thread of its own,
    /// given up after CONNECT_LIMIT (the thread ends when the system ends
    /// its connect; a connection made after that is closed unused).
    pub fn open(address: &str) -> io::Result<Link> {
        let (sender, receiver) = std::sync::mpsc::channel();
        let target = address.to_string();
        std::thread::Builder::new()
            .name("vornak-connect".into())
            .spawn(move || {
                let _ = sender.send(std::os::unix::net::UnixStream::connect(target));
            })?;
        match receiver.recv_timeout(CONNECT_LIMIT) {
            Ok(result) => Ok(Link(result?)),
            Err(_) => Err(io::Error::new(
                io::ErrorKind::TimedOut,
                "the daemon takes no connection (its listening queue is full)",
            )),
        }
    }

    pub fn send(&mut self, mut b: &[u8], deadline: Instant) -> io::Result<()> {
        use std::io::Write;
        while !b.is_empty() {
            self.0.set_write_timeout(Some(left(deadline)?))?;
            match self.0.write(b) {
                Ok(0) => return Err(io::ErrorKind::WriteZero.into()),
                Ok(n) => b = &b[n..],
                Err(e) if e.kind() == io::ErrorKind::Interrupted => {}
                Err(e) => return Err(e),
            }
        }
        Ok(())
    }

    pub fn receive(&mut self, mut b: &mut [u8], deadline: Instant) -> io::Result<()> {
        use std::io::Read;
        while !b.is_empty() {
            self.0.set_read_timeout(Some(left(deadline)?))?;
            match self.0.read(b) {
                Ok(0) => return Err(io::Error::new(io::ErrorKind::UnexpectedEof, "the daemon closed the connection")),
                Ok(n) => b = &mut b[n..],
                Err(e) if e.kind() == io::ErrorKind::Interrupted => {}
                Err(e) => return Err(e),
            }
        }
        Ok(())
    }
}

/// The named pipe, opened with the rights the daemon grants. The standard
/// library's synchronous file I/O gives a pipe no time limit, so on Windows
/// an exchange with a daemon that stalls waits until the daemon drops the
/// connection (it drops a client that takes nothing for 5 s, and answers
/// every request at once).
#[cfg(windows)]
pub struct Link(std::fs::File);

#[cfg(windows)]
impl Link {
    pub fn open(address: &str) -> io::Result<Link> {
        use std::os::windows::fs::OpenOptionsExt;
        const GENERIC_READ: u32 = 0x8000_0000;
        const FILE_WRITE_DATA: u32 = 0x0002;
        const ERROR_PIPE_BUSY: i32 = 231;
        let deadline = Instant::now() + std::time::Duration::from_secs(1);
        loop {
            match std::fs::OpenOptions::new()
                .read(true)
                .write(true)
                .access_mode(GENERIC_READ | FILE_WRITE_DATA)
                .share_mode(0)
                .open(address)
            {
                Ok(file) => return Ok(Link(file)),
                // Every instance busy: the daemon is between two clients; one
                // that offers none for a second is given up, as by the library.
                Err(e) if e.raw_os_error() == Some(ERROR_PIPE_BUSY) && Instant::now() < deadline => {
                    std::thread::sleep(std::time::Duration::from_millis(10))
                }
                Err(e) => return Err(e),
            }
        }
    }

    pub fn send(&mut self, b: &[u8], deadline: Instant) -> io::Result<()> {
        use std::io::Write;
        left(deadline)?;
        self.0.write_all(b)
    }

    pub fn receive(&mut self, b: &mut [u8], deadline: Instant) -> io::Result<()> {
        use std::io::Read;
        left(deadline)?;
        self.0.read_exact(b)
    }
}
