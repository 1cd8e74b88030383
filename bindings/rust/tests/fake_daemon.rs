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
        Some((0x01, p)) if p[..2] == vornak::PROTOCOL_VERSION.to_le_bytes() => {
            conn.write_all(&welcome(vornak::PROTOCOL_VERSION)).is_ok()
        }
        _ => false,
    }
}

/// A read request: the count and the wait in ms.
fn asked(payload: &[u8]) -> (usize, u64) {
    let word = |at: usize| u32::from_le_bytes([payload[at], payload[at + 1], payload[at + 2], payload[at + 3]]);
    (word(0) as usize, word(4) as u64)
}

/// The fake's device bytes: byte i of a connection.
fn pattern(count: usize) -> Vec<u8> {
    (0..count).map(|i| (i * 13 + 1) as u8).collect()
}

/// Answers reads with `pattern` bytes, as many as `serves` tells for the
/// call: 0, an empty answer once the wait asked for is over; None, an empty
/// answer at once (a wait that ended as the request came). Each request is
/// passed to `seen`.
fn answer_reads(conn: &mut UnixStream, serves: impl Fn(usize, usize) -> Option<usize>, seen: impl Fn(usize, u64, &[u8])) {
    let mut call = 0;
    while let Some((0x05, payload)) = request(conn) {
        let (count, wait_ms) = asked(&payload);
        let answer = match serves(call, count) {
            Some(0) => {
                std::thread::sleep(Duration::from_millis(wait_ms));
                Vec::new()
            }
            Some(n) => pattern(n),
            None => Vec::new(),
        };
        seen(count, wait_ms, &answer);
        if conn.write_all(&frame(0x85, &answer)).is_err() {
            return;
        }
        call += 1;
    }
}

/// A case: its name, the fake daemon, what the error tells, its kind.
type Case = (&'static str, fn(&mut UnixStream), &'static str, std::io::ErrorKind);

#[test]
fn read_fails_clearly_on_a_faulty_daemon() {
    let cases: [Case; 7] = [
        ("version", |c| {
            request(c);
            let _ = c.write_all(&welcome(2));
        }, "speaks protocol version 2, this client version 3", std::io::ErrorKind::InvalidData),
        ("older", |c| {
            request(c);
            let _ = c.write_all(&frame(0x8F, b"this vornakd speaks protocol version 1 only"));
        }, "speaks protocol version 1, this client version 3", std::io::ErrorKind::InvalidData),
        ("older2", |c| {
            request(c);
            let _ = c.write_all(&frame(0x8F, b"this vornakd speaks protocol versions 1 to 2 only"));
        }, "speaks protocol version 2, this client version 3", std::io::ErrorKind::InvalidData),
        ("refusal", |c| {
            let _ = c.write_all(&frame(0x8F, b"vornakd serves at most 256 clients at once; try again later"));
        }, "refused the connection: \"vornakd serves at most 256 clients at once; try again later\"",
           std::io::ErrorKind::ConnectionRefused),
        ("longer", |c| {
            if greeted(c) {
                if let Some((_, payload)) = request(c) {
                    let _ = c.write_all(&frame(0x85, &pattern(asked(&payload).0 + 1)));
                }
            }
        }, "answer out of protocol (type 0x85 with 65537 payload bytes)", std::io::ErrorKind::InvalidData),
        ("type", |c| {
            if greeted(c) {
                request(c);
                let _ = c.write_all(&frame(0x83, &[0, 0, 0, 0]));
            }
        }, "type 0x83 where 0x85 was due", std::io::ErrorKind::InvalidData),
        // A first part, then an empty pool for good.
        ("short", |c| {
            if greeted(c) {
                answer_reads(c, |call, _| Some(if call == 0 { 100 } else { 0 }), |_, _, _| ());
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

/// A read waits in the daemon's pool, one request at a time: each asks for
/// all the bytes still lacking, the first without waiting, the others
/// waiting the protocol's longest wait or until the read's own time limit; a
/// wait that ends empty is followed by another, and bytes that come in parts
/// are taken as they come.
#[test]
fn read_waits_in_the_daemons_pool() {
    use std::sync::{Arc, Mutex};
    type Serves = fn(usize, usize) -> Option<usize>;
    let cases: [(&str, Duration, Serves, &[usize]); 3] = [
        ("ends-empty", Duration::from_secs(5), |call, count| if call == 0 { None } else { Some(count) }, &[2500, 2500]),
        ("parts", Duration::from_secs(5), |_, count| Some(count.min(1000)), &[2500, 1500, 500]),
        ("limit", Duration::from_millis(300), |call, count| Some(if call == 0 { 0 } else { count }), &[2500, 2500]),
    ];
    for (name, timeout, serves, want) in cases {
        let dir = std::env::temp_dir().join(format!("vkrs-{}-wait-{}", std::process::id(), name));
        let _ = std::fs::remove_dir_all(&dir);
        std::fs::create_dir_all(&dir).unwrap();
        let path = dir.join("fake.sock");
        let listener = UnixListener::bind(&path).unwrap();
        let seen = Arc::new(Mutex::new((Vec::new(), Vec::new())));
        let server = {
            let seen = seen.clone();
            std::thread::spawn(move || {
                let mut conn = listener.incoming().next().unwrap().unwrap();
                conn.set_read_timeout(Some(Duration::from_secs(20))).unwrap();
                if greeted(&mut conn) {
                    answer_reads(&mut conn, serves, |count, wait_ms, answer| {
                        let mut seen = seen.lock().unwrap();
                        seen.0.push((count, wait_ms));
                        seen.1.extend_from_slice(answer);
                    });
                }
            })
        };
        let client = vornak::Client::with_address(path.to_str().unwrap()).timeout(timeout);
        let mut buf = vec![0u8; 2500];
        client.fill(&mut buf).unwrap_or_else(|e| panic!("{}: {}", name, e));
        client.close();
        server.join().unwrap();
        let seen = seen.lock().unwrap();
        let longest = timeout.min(Duration::from_millis(2000)).as_millis() as u64;
        let counts: Vec<usize> = seen.0.iter().map(|&(count, _)| count).collect();
        assert_eq!(counts, want, "{}: the counts asked for", name);
        assert_eq!(seen.0[0].1, 0, "{}: the first read waits", name);
        for &(_, wait_ms) in &seen.0[1..] {
            assert!((1..=longest).contains(&wait_ms), "{}: a wait of {} ms, not 1 to {}", name, wait_ms, longest);
            // The limit starts again with each part: where it is longer,
            // each later read waits the longest wait.
            if timeout > Duration::from_millis(2000) {
                assert_eq!(wait_ms, longest, "{}: a later read does not wait the longest wait", name);
            }
        }
        assert_eq!(buf, seen.1, "{}: the parts are not the bytes the daemon sent", name);
        let _ = std::fs::remove_dir_all(&dir);
    }
}
