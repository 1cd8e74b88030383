// Times 32-byte GetBytes through Vornak.DeviceRandom (the library attached
// to the daemon VORNAK_DAEMON names): ROUNDS rounds of READS draws, each
// round once the daemon's pool holds all of them; prints the median as
// "median_ns N" (bench/bindings_bench.sh compares it with the C client's
// draw).
//
//   mono Read32.exe ROUNDS READS
using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Threading;
using Vornak;

static class Read32
{
    [DllImport("vornak")]
    static extern int vornak_get_bytes_available();

    static int Main(string[] args)
    {
        int rounds = args.Length == 2 ? int.Parse(args[0]) : 5;
        int reads = args.Length == 2 ? int.Parse(args[1]) : 1000;
        var rng = new DeviceRandom();
        var times = new long[rounds * reads];
        var buffer = new byte[32];
        int n = 0;
        for (int r = 0; r < rounds; ++r)
        {
            for (int waited = 0; waited < 5000 && vornak_get_bytes_available() < reads * 32; ++waited) Thread.Sleep(2);
            for (int i = 0; i < reads; ++i)
            {
                long start = Stopwatch.GetTimestamp();
                rng.GetBytes(buffer);
                times[n++] = Stopwatch.GetTimestamp() - start;
            }
        }
        Array.Sort(times);
        Console.WriteLine("median_ns " + (long)(times[n / 2] * (1e9 / Stopwatch.Frequency)));
        return 0;
    }
}
