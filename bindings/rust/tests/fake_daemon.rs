//! Daemons played by the test, failing in the ways a client can see: each
//! read fails with a clear message, returns no byte and leaves zeros.
#![cfg(unix)]

use std::io::{Read, Write};
use std::os::unix::net::{UnixListener, UnixStream};
use std::path::PathBuf;
use std::time::Duration;

fn frame(kind: u8, payload: &[u8]) -> Vec<u8> {
    let mut m = vec![b'V', b'K', kind, 0];
    m.extend_from_slice(&(payload.len() as u32).to_le_bytes());
    m.extend_from_slice(payload);
    m
}

fn welcome(version: u16) -> Vec<u8> {
    let mut p = version.to_le_bytes().to_vec();
    p.extend_from_slice(&1u16.to_le_bytes());
    p.extend_from_slice(&65536u32.to_le_bytes());
    frame(0x81, &p)
}

/// One request: its type and payload, None at the end.
fn request(conn: &mut UnixStream) -> Option<(u8, Vec<u8>)> {
    let mut header = [0u8; 8];
    conn.read_exact(&mut header).ok()?;
    let mut payload = vec![0u8; u32::from_le_bytes([header[4], header[5], header[6], header[7]]) as usize];
    conn.read_exact(&mut payload).ok()?;
    Some((header[2], payload))
}

/// A fake daemon in a directory of its own, serving every connection
/// with `serve` on a thread; the socket's path.
fn start_fake(name: &str, serve: fn(&mut UnixStream)) -> PathBuf {
    let dir = std::env::temp_dir().join(format!("vkrs-{}-{}", std::process::id(), name));
    let _ = std::fs::remove_dir_all(&dir);
    std::fs::create_dir_all(&dir).unwrap();
    let path = dir.join("fake.sock");
    let listener = UnixListener::bind(&path).unwrap();
    std::thread::spawn(move || {
        for mut conn in listener.incoming().flatten() {
            std::thread::spawn(move || {
                conn.set_read_timeout(Some(Duration::from_secs(20))).unwrap();
                serve(&mut conn)
            });
        }
    });
    path
}

fn greeted(conn: &mut UnixStream) -> bool {
    match request(conn) {
        Some((0x01, p)) if p[..2] == [1, 0] => conn.write_all(&welcome(1)).is_ok(),
        _ => false,
    }
}

/// A case: its name, the fake daemon, what the error tells, its kind.
type Case = (&'static str, fn(&mut UnixStream), &'static str, std::io::ErrorKind);

#[test]
fn read_fails_clearly_on_a_faulty_daemon() {
    let cases: [Case; 4] = [
        ("version", |c| {
            request(c);
            let _ = c.write_all(&welcome(2));
        }, "speaks protocol version 2, this client version 1", std::io::ErrorKind::InvalidData),
        ("refusal", |c| {
            let _ = c.write_all(&frame(0x8F, b"vornakd serves at most 256 clients at once; try again later"));
        }, "refused the connection: \"vornakd serves at most 256 clients at once; try again later\"",
           std::io::ErrorKind::ConnectionRefused),
        ("count", |c| {
            if greeted(c) {
                request(c);
                let _ = c.write_all(&frame(0x82, &[7u8; 31]));
            }
        }, "answer out of protocol (type 0x82 with 31 payload bytes)", std::io::ErrorKind::InvalidData),
        // One full answer, then an empty pool for good.
        ("short", |c| {
            if !greeted(c) {
                return;
            }
            let mut first = true;
            while let Some((kind, payload)) = request(c) {
                let answer = match kind {
                    0x02 if first => frame(0x82, &vec![7u8; u32::from_le_bytes([payload[0], payload[1], payload[2], payload[3]]) as usize]),
                    0x02 => frame(0x82, &[]),
                    _ => frame(0x83, &[0, 0, 0, 0]),
                };
                first = false;
                if c.write_all(&answer).is_err() {
                    return;
                }
            }
        }, "had no device bytes for 300ms", std::io::ErrorKind::TimedOut),
    ];
    for (name, serve, want, kind) in cases {
        let path = start_fake(name, serve);
        let address = path.to_str().unwrap();
        let client = vornak::Client::with_address(address).timeout(Duration::from_millis(300));
        let mut buf = vec![0u8; 65536 + 4096];
        let err = (&client).read(&mut buf).expect_err(name);
        assert!(err.to_string().contains(want) && err.to_string().contains(address), "{}: {}", name, err);
        assert_eq!(err.kind(), kind, "{}: {}", name, err);
        assert!(buf.iter().all(|&b| b == 0), "{}: the failed read left bytes in its buffer", name);
        let _ = std::fs::remove_dir_all(path.parent().unwrap());
    }
}

#[test]
fn read_without_a_daemon() {
    let path = std::env::temp_dir().join(format!("vkrs-{}-none.sock", std::process::id()));
    let client = vornak::Client::with_address(path.to_str().unwrap());
    let mut buf = [0u8; 32];
    let err = client.fill(&mut buf).unwrap_err();
    assert!(err.to_string().contains(&format!("cannot reach vornakd at {}", path.display())), "{}", err);
    std::env::set_var("VORNAK_DAEMON", "off");
    let err = vornak::Client::new().fill(&mut buf).unwrap_err();
    assert!(err.to_string().contains("VORNAK_DAEMON is off"), "{}", err);
    std::env::remove_var("VORNAK_DAEMON");
}

// A daemon that never takes a connection: once its listening queue is full a
// connect waits; the read is given up with a clear error, not left waiting.
#[test]
fn read_gives_up_on_a_listener_that_never_accepts() {
    use std::sync::atomic::{AtomicUsize, Ordering};
    use std::sync::Arc;
    let dir = std::env::temp_dir().join(format!("vkrs-{}-full", std::process::id()));
    let _ = std::fs::remove_dir_all(&dir);
    std::fs::create_dir_all(&dir).unwrap();
    let path = dir.join("full.sock");
    let listener = UnixListener::bind(&path).unwrap();
    // Fill the queue from a thread that stays blocked in its last connect.
    let made = Arc::new(AtomicUsize::new(0));
    {
        let (made, path) = (made.clone(), path.clone());
        std::thread::spawn(move || {
            let mut held = Vec::new();
            while let Ok(conn) = UnixStream::connect(&path) {
                held.push(conn);
                made.fetch_add(1, Ordering::SeqCst);
            }
        });
    }
    let mut last = usize::MAX;
    while made.load(Ordering::SeqCst) != last {
        last = made.load(Ordering::SeqCst);
        std::thread::sleep(Duration::from_millis(200));
    }
    let client = vornak::Client::with_address(path.to_str().unwrap());
    let mut buf = [0u8; 32];
    let err = client.fill(&mut buf).unwrap_err();
    assert!(err.to_string().contains("takes no connection"), "{}", err);
    drop(listener);
    let _ = std::fs::remove_dir_all(&dir);
}
