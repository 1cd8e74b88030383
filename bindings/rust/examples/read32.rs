//! Times 32-byte reads through a `vornak::Client` (VORNAK_DAEMON names the
//! daemon): ROUNDS rounds of READS reads, each round once the daemon's pool
//! holds all of them; prints the median as "median_ns N"
//! (bench/bindings_bench.sh compares it with the C client's draw).
//!
//!     read32 ROUNDS READS
use std::io::Read;
use std::time::{Duration, Instant};

fn main() {
    let args: Vec<usize> = std::env::args().skip(1).map(|a| a.parse().expect("a number")).collect();
    let (rounds, reads) = if args.len() == 2 { (args[0], args[1]) } else { (5, 1000) };
    let mut client = vornak::Client::new();
    let mut times = Vec::with_capacity(rounds * reads);
    let mut buffer = [0u8; 32];
    for _ in 0..rounds {
        for _ in 0..5000 {
            match client.available() {
                Ok(held) if held < reads * 32 => std::thread::sleep(Duration::from_millis(2)),
                _ => break,
            }
        }
        for _ in 0..reads {
            let start = Instant::now();
            let result = client.read_exact(&mut buffer);
            times.push(start.elapsed());
            if let Err(e) = result {
                eprintln!("{}", e);
                std::process::exit(1);
            }
        }
    }
    times.sort();
    println!("median_ns {}", times[times.len() / 2].as_nanos());
}
