//! Writes COUNT device bytes from a `vornak::Client` (VORNAK_DAEMON names
//! the daemon) to standard output, in reads of SIZE bytes (default 4096).
//! The suite runs it under wine against vornakd.exe's named pipe.
//!
//!     read COUNT [SIZE]
use std::io::{Read, Write};

fn main() {
    let args: Vec<usize> = std::env::args().skip(1).map(|a| a.parse().expect("a number")).collect();
    let mut count = *args.first().expect("usage: read COUNT [SIZE]");
    let mut buffer = vec![0u8; *args.get(1).unwrap_or(&4096)];
    let mut client = vornak::Client::new();
    let mut out = std::io::stdout();
    while count > 0 {
        let part = count.min(buffer.len());
        if let Err(e) = client.read_exact(&mut buffer[..part]) {
            eprintln!("{}", e);
            std::process::exit(1);
        }
        out.write_all(&buffer[..part]).expect("standard output");
        count -= part;
    }
}
