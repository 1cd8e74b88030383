// Vornak.DeviceRandom end to end, under mono against libvornak.so attached
// to vornakd, which serves one emulated device; PLAIN is where the emulator
// records the plaintext of every block it sends. With this program the
// daemon's only client, the bytes drawn are that plaintext's blocks in
// order (a block that found the daemon's pool full is overwritten unread,
// so a gap may fall between two blocks).
//
//   mono DeviceRandomTest.exe PLAIN DAEMON_PID    the daemon serves; it is killed at the end
//   mono DeviceRandomTest.exe --no-daemon ADDRESS  VORNAK_DAEMON names an address where none is
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Security.Cryptography;
using System.Threading;
using Vornak;

static class DeviceRandomTest
{
    static int passed, failed;

    static void Check(bool condition, string what)
    {
        if (condition) { ++passed; return; }
        ++failed;
        Console.Error.WriteLine("check failed: " + what);
    }

    static byte[] Plain(string path, int atLeast)
    {
        byte[] data = new byte[0];
        for (int i = 0; i < 1000; ++i)
        {
            try { data = File.ReadAllBytes(path); } catch (IOException) { }
            if (data.Length >= atLeast) break;
            Thread.Sleep(10);
        }
        return data;
    }

    // True when every 32-byte block of the stream is one the device sent,
    // each later than the one before.
    static bool DeviceBlocksInOrder(byte[] plain, List<byte> stream, string what)
    {
        var at = new Dictionary<string, int>();
        for (int i = 0; i + 32 <= plain.Length; i += 32) at[Convert.ToBase64String(plain, i, 32)] = i / 32;
        byte[] s = stream.ToArray();
        int last = -1;
        for (int i = 0; i + 32 <= s.Length; i += 32)
        {
            int index;
            if (!at.TryGetValue(Convert.ToBase64String(s, i, 32), out index) || index <= last)
            {
                Console.Error.WriteLine(what + ": block at " + i + " is not the device's next block");
                return false;
            }
            last = index;
        }
        return s.Length % 32 == 0;
    }

    static bool AllZero(byte[] b, int from, int count)
    {
        for (int i = from; i < from + count; ++i) if (b[i] != 0) return false;
        return true;
    }

    static int IndexOf(List<byte> haystack, byte[] needle)
    {
        for (int i = 0; i + needle.Length <= haystack.Count; ++i)
        {
            int j = 0;
            while (j < needle.Length && haystack[i + j] == needle[j]) ++j;
            if (j == needle.Length) return i;
        }
        return -1;
    }

    static void Served(string plainPath, int daemonPid)
    {
        var rng = new DeviceRandom(20000);
        Check(DeviceRandom.DeviceCount == 1, "one device through the daemon, not " + DeviceRandom.DeviceCount +
              " (" + DeviceRandom.LastLibraryMessage + ")");
        Check(rng is RandomNumberGenerator, "a RandomNumberGenerator");
        var stream = new List<byte>();

        byte[] a = new byte[32];
        rng.GetBytes(a);
        stream.AddRange(a);
        // The range only, nothing around it.
        byte[] b = new byte[120];
        for (int i = 0; i < b.Length; ++i) b[i] = 0xA5;
        rng.GetBytes(b, 7, 100);
        Check(b[6] == 0xA5 && b[107] == 0xA5, "GetBytes(data, 7, 100) wrote outside its range");
        stream.AddRange(new ArraySegment<byte>(b, 7, 100));
        Span<byte> span = new Span<byte>(new byte[60]);
        rng.GetBytes(span);
        stream.AddRange(span.ToArray());
        // More than the library's largest read: several of them.
        byte[] big = new byte[140000];
        rng.GetBytes(big);
        stream.AddRange(big);
        byte[] pad = new byte[32 - stream.Count % 32];
        rng.GetBytes(pad);
        stream.AddRange(pad);
        byte[] plain = Plain(plainPath, stream.Count);
        Check(DeviceBlocksInOrder(plain, stream, "GetBytes"), "GetBytes gave the device's bytes");

        // GetNonZeroBytes: the device's next bytes with their zeros left out.
        // The pool was just emptied, so it does not overflow meanwhile.
        byte[] nonZero = new byte[4096];
        rng.GetNonZeroBytes(nonZero);
        Span<byte> nonZeroSpan = new Span<byte>(new byte[512]);
        rng.GetNonZeroBytes(nonZeroSpan);
        byte[] both = new byte[nonZero.Length + nonZeroSpan.Length];
        nonZero.CopyTo(both, 0);
        nonZeroSpan.ToArray().CopyTo(both, nonZero.Length);
        Check(Array.IndexOf(both, (byte)0) < 0, "GetNonZeroBytes gave a zero");
        plain = Plain(plainPath, plain.Length + 2 * both.Length);
        var plainNonZero = new List<byte>();
        int zeros = 0;
        foreach (byte x in plain) { if (x != 0) plainNonZero.Add(x); else ++zeros; }
        Check(zeros > 0, "the device sent no zero at all: GetNonZeroBytes was not tried");
        Check(IndexOf(plainNonZero, both) >= 0, "GetNonZeroBytes gave the device's bytes without their zeros");

        bool threw = false;
        try { rng.GetBytes(null); } catch (ArgumentNullException) { threw = true; }
        Check(threw, "GetBytes(null) throws ArgumentNullException");
        threw = false;
        try { rng.GetBytes(new byte[10], 5, 6); } catch (ArgumentException) { threw = true; }
        Check(threw, "GetBytes past the array's end throws ArgumentException");

        // The daemon goes away: draws throw, with the library's reason, and
        // leave zeros.
        Process.GetProcessById(daemonPid).Kill();
        var quick = new DeviceRandom(500);
        byte[] after = new byte[64];
        string message = "";
        try { quick.GetBytes(after); } catch (CryptographicException e) { message = e.Message; }
        Check(message.Contains("the daemon went away"), "no daemon: CryptographicException with the reason, not \"" +
              message + "\"");
        Check(AllZero(after, 0, after.Length), "a failed draw left bytes in its buffer");
        message = "";
        try { quick.GetNonZeroBytes(after); } catch (CryptographicException e) { message = e.Message; }
        Check(message.StartsWith("vornak: no device bytes within 500 ms"), "GetNonZeroBytes without a daemon: \"" +
              message + "\"");
    }

    static void NoDaemon(string address)
    {
        var rng = new DeviceRandom(200);
        Check(DeviceRandom.DeviceCount == 0, "no device without a daemon");
        byte[] data = new byte[32];
        string message = "";
        try { rng.GetBytes(data); } catch (CryptographicException e) { message = e.Message; }
        Check(message.Contains("Cannot reach vornakd at " + address), "no daemon: the reason, not \"" + message + "\"");
    }

    static int Main(string[] args)
    {
        if (args.Length == 2 && args[0] == "--no-daemon") NoDaemon(args[1]);
        else if (args.Length == 2) Served(args[0], int.Parse(args[1]));
        else
        {
            Console.Error.WriteLine("usage: DeviceRandomTest.exe PLAIN DAEMON_PID | --no-daemon ADDRESS");
            return 2;
        }
        Console.WriteLine("DeviceRandom: " + passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
