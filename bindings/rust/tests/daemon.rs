//! Against the real vornakd serving one emulated device on a pty: VORNAKD
//! and VORNAK_EMU name the programs (the ctest driver sets them). The
//! emulator records the plaintext of every block it sends; with one device
//! and this test its only client, the bytes drawn are that plaintext's
//! blocks in order (a block that found the daemon's pool full is never
//! served, so a gap may fall between two blocks).
#![cfg(unix)]

use std::collections::HashMap;
use std::io::{BufRead, BufReader, Read};
use std::os::unix::fs::OpenOptionsExt;
use std::path::PathBuf;
use std::process::{Child, Command, Stdio};
use std::time::{Duration, Instant};

const SERIAL: &str = "BQIDBAUGBwgJCgsM";
const KEY: &str = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

struct Rig {
    dir: PathBuf,
    port: String,
    emulator: Child,
    daemon: Option<Child>,
}

impl Drop for Rig {
    fn drop(&mut self) {
        self.stop_daemon();
        // SIGTERM, so that the emulator removes its stable name.
        let _ = Command::new("kill").arg(self.emulator.id().to_string()).status();
        let _ = self.emulator.wait();
        let _ = std::fs::remove_dir_all(&self.dir);
    }
}

impl Rig {
    /// None (the test is skipped, and says so) without the programs.
    fn start(name: &str) -> Option<Rig> {
        let emu = match (std::env::var("VORNAKD"), std::env::var("VORNAK_EMU")) {
            (Ok(_), Ok(emu)) => emu,
            _ => {
                eprintln!("skipped: VORNAKD and VORNAK_EMU do not name vornakd and the emulator");
                return None;
            }
        };
        let dir = std::env::temp_dir().join(format!("vkrs-{}-{}", std::process::id(), name));
        let _ = std::fs::remove_dir_all(&dir);
        std::fs::create_dir_all(&dir).unwrap();
        let mut emulator = Command::new(emu)
            .args(["--serial", SERIAL, "--key", KEY, "--seed", "2112", "--rate", "4000", "--stable-name", "--plain-out"])
            .arg(dir.join("plain.bin"))
            .stdout(Stdio::piped())
            .spawn()
            .unwrap();
        let mut port = String::new();
        BufReader::new(emulator.stdout.take().unwrap()).read_line(&mut port).unwrap();
        let mut list = std::fs::OpenOptions::new().write(true).create(true).mode(0o600).open(dir.join("vnak_list.txt")).unwrap();
        std::io::Write::write_all(&mut list, format!("{} {}\n", SERIAL, KEY).as_bytes()).unwrap();
        let mut rig = Rig { dir, port: port.trim().to_string(), emulator, daemon: None };
        rig.start_daemon();
        Some(rig)
    }

    fn socket(&self) -> String {
        self.dir.join("vornakd.sock").to_str().unwrap().to_string()
    }

    fn start_daemon(&mut self) {
        let err = std::fs::File::create(self.dir.join("vornakd.err")).unwrap();
        let list = self.dir.join("vnak_list.txt");
        self.daemon = Some(
            Command::new(std::env::var("VORNAKD").unwrap())
                .args(["--socket", &self.socket(), "--verbose", "--key-list"])
                .arg(list)
                .current_dir(&self.dir)
                .env("VORNAK_PORTS", &self.port)
                .env("VORNAK_READ_TIMEOUT_MS", "1000")
                .stderr(err)
                .spawn()
                .unwrap(),
        );
        let deadline = Instant::now() + Duration::from_secs(30);
        while std::os::unix::net::UnixStream::connect(self.socket()).is_err() {
            assert!(Instant::now() < deadline, "vornakd did not start: {}", self.daemon_log());
            std::thread::sleep(Duration::from_millis(10));
        }
    }

    fn stop_daemon(&mut self) {
        if let Some(mut daemon) = self.daemon.take() {
            let _ = daemon.kill();
            let _ = daemon.wait();
        }
    }

    fn daemon_log(&self) -> String {
        std::fs::read_to_string(self.dir.join("vornakd.err")).unwrap_or_default()
    }

    /// Each 32-byte block of the stream's index in the device's plaintext;
    /// panics unless every block is one the device sent, each later than
    /// the one before.
    fn block_indices(&self, stream: &[u8]) -> Vec<usize> {
        assert_eq!(stream.len() % 32, 0, "not whole blocks");
        let deadline = Instant::now() + Duration::from_secs(10);
        let plain = loop {
            let plain = std::fs::read(self.dir.join("plain.bin")).unwrap_or_default();
            if plain.len() >= stream.len() || Instant::now() > deadline {
                break plain;
            }
            std::thread::sleep(Duration::from_millis(10));
        };
        let at: HashMap<&[u8], usize> = plain.chunks_exact(32).enumerate().map(|(i, b)| (b, i)).collect();
        let mut indices: Vec<usize> = Vec::new();
        for (n, block) in stream.chunks_exact(32).enumerate() {
            let index = *at.get(block).unwrap_or_else(|| panic!("block {} is not one the device sent", n));
            if let Some(&last) = indices.last() {
                assert!(index > last, "block {} is the device's block {}, after block {}", n, index, last);
            }
            indices.push(index);
        }
        indices
    }
}

// Reads of every size, one request and beyond (the daemon serves at most
// 64 KiB a request), through io::Read and rand_core: the device's bytes.
#[test]
fn reads_give_the_devices_bytes() {
    let rig = match Rig::start("bytes") {
        Some(rig) => rig,
        None => return,
    };
    let mut client = vornak::Client::with_address(&rig.socket()).timeout(Duration::from_secs(20));
    let mut stream = Vec::new();
    for size in [32, 1, 31, 4096, 65536, 100000] {
        let mut buf = vec![0u8; size];
        client.read_exact(&mut buf).unwrap_or_else(|e| panic!("read of {}: {}\n{}", size, e, rig.daemon_log()));
        stream.extend_from_slice(&buf);
    }
    assert_eq!(client.devices().unwrap(), 1);
    #[cfg(feature = "rand_core")]
    {
        use rand_core::RngCore;
        let mut buf = [0u8; 24];
        client.try_fill_bytes(&mut buf).unwrap();
        stream.extend_from_slice(&buf);
        stream.extend_from_slice(&client.next_u64().to_le_bytes());
        fn crypto(_: &impl rand_core::CryptoRng) {}
        crypto(&client);
    }
    rig.block_indices(&stream);
}

#[test]
fn threads_share_a_client_and_no_block_twice() {
    let rig = match Rig::start("threads") {
        Some(rig) => rig,
        None => return,
    };
    let client = vornak::Client::with_address(&rig.socket()).timeout(Duration::from_secs(20));
    let drawn: Vec<Vec<u8>> = std::thread::scope(|s| {
        // Every thread is started before the first is joined.
        #[allow(clippy::needless_collect)]
        let handles: Vec<_> = (0..4)
            .map(|_| {
                s.spawn(|| {
                    let mut mine = Vec::new();
                    for _ in 0..50 {
                        let mut buf = [0u8; 64];
                        (&client).read_exact(&mut buf).unwrap();
                        mine.extend_from_slice(&buf);
                    }
                    mine
                })
            })
            .collect();
        handles.into_iter().map(|h| h.join().unwrap()).collect()
    });
    let mut seen = std::collections::HashSet::new();
    for mine in &drawn {
        for index in rig.block_indices(mine) {
            assert!(seen.insert(index), "block {} went to two threads", index);
        }
    }
    assert_eq!(seen.len(), 4 * 50 * 2);
}

// The daemon goes away: a read fails with no byte, telling so (it does not
// wait for device bytes); once a daemon
// serves again, the same client reads from it without being told.
#[test]
fn reads_across_a_daemon_restart() {
    let mut rig = match Rig::start("restart") {
        Some(rig) => rig,
        None => return,
    };
    let client = vornak::Client::with_address(&rig.socket()).timeout(Duration::from_secs(20));
    let mut before = [0u8; 64];
    client.fill(&mut before).unwrap();
    rig.stop_daemon();
    let mut buf = [0u8; 64];
    let err = client.fill(&mut buf).unwrap_err();
    assert!(err.to_string().contains(&format!("cannot reach vornakd at {}", rig.socket())), "{}", err);
    assert!(!matches!(err, vornak::Error::NoDeviceBytes { .. }), "the read waited for a daemon that is gone");
    assert!(buf.iter().all(|&b| b == 0));
    rig.start_daemon();
    let mut after = [0u8; 64];
    client.fill(&mut after).unwrap_or_else(|e| panic!("read after the restart: {}\n{}", e, rig.daemon_log()));
    rig.block_indices(&[before, after].concat());
}
