// Vornak.DeviceRandom: a RandomNumberGenerator that serves the device's
// bytes only, through the library's C interface (vornak_c.h): vornak.dll on
// Windows, libvornak.so on Linux. The library attaches to vornakd or opens
// the ports itself, as its settings (VORNAK_DAEMON, VORNAK_PORTS ...) say.
//
// Build with VORNAK_SPAN defined where the base class has the Span<byte>
// overloads (mono, .NET Core 2.1 and later); leave it out for .NET
// Framework 4.x, whose mscorlib has no Span.
using System;
using System.Runtime.InteropServices;
using System.Security.Cryptography;

[assembly: System.Reflection.AssemblyVersion("1.0.0.0")]

namespace Vornak
{
    /// <summary>
    /// Device random bytes: every byte is the device's, or the call throws
    /// a <see cref="CryptographicException"/> with the library's reason and
    /// leaves zeros in the buffer. The static RandomNumberGenerator.Fill,
    /// GetInt32 and Create() always use the operating system's generator;
    /// use an instance of this class instead.
    /// </summary>
    public sealed class DeviceRandom : RandomNumberGenerator
    {
        /// <summary>How long a draw waits for device bytes by default.</summary>
        public const int DefaultTimeoutMs = 2000;

        // The library's largest single read (one pool's worth).
        const int MaxRead = 131072;

        static readonly object connectLock = new object();
        static bool connected;
        static int deviceCount;
        static volatile string lastMessage = "";
        // Kept alive for as long as the library may call it.
        static readonly NativeMethods.LineCallback logCallback = OnLogLine;

        readonly int timeoutMs;

        /// <summary>Connects the library on first use (once per process).</summary>
        public DeviceRandom() : this(DefaultTimeoutMs) { }

        /// <summary>
        /// <paramref name="timeoutMs"/>: how long a draw waits for device
        /// bytes to arrive before it throws.
        /// </summary>
        public DeviceRandom(int timeoutMs)
        {
            if (timeoutMs < 0) throw new ArgumentOutOfRangeException("timeoutMs");
            this.timeoutMs = timeoutMs;
            lock (connectLock)
            {
                if (!connected) ConnectLocked();
            }
        }

        /// <summary>
        /// Connects the library again (after a daemon went away, or a device
        /// was plugged in); the number of devices it serves. Draws of other
        /// threads in progress fail.
        /// </summary>
        public static int Connect()
        {
            lock (connectLock)
            {
                return ConnectLocked();
            }
        }

        static int ConnectLocked()
        {
            NativeMethods.vornak_set_log_callback(logCallback, IntPtr.Zero);
            deviceCount = NativeMethods.vornak_connect();
            connected = true;
            return deviceCount;
        }

        /// <summary>The devices the library served at its last connect.</summary>
        public static int DeviceCount { get { return deviceCount; } }

        /// <summary>The library's last log line (its latest reason).</summary>
        public static string LastLibraryMessage { get { return lastMessage; } }

        static void OnLogLine(IntPtr line, IntPtr context)
        {
            string text = Marshal.PtrToStringAnsi(line);
            if (text != null) lastMessage = text.TrimEnd('\r', '\n');
        }

        public override void GetBytes(byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            GetBytes(data, 0, data.Length);
        }

        public override void GetBytes(byte[] data, int offset, int count)
        {
            CheckRange(data, offset, count);
            if (count == 0) return;
            unsafe
            {
                fixed (byte* p = &data[offset]) Fill(p, count);
            }
        }

        public override void GetNonZeroBytes(byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (data.Length == 0) return;
            unsafe
            {
                fixed (byte* p = &data[0]) FillNonZero(p, data.Length);
            }
        }

#if VORNAK_SPAN
        public override void GetBytes(Span<byte> data)
        {
            if (data.Length == 0) return;
            unsafe
            {
                fixed (byte* p = &data[0]) Fill(p, data.Length);
            }
        }

        public override void GetNonZeroBytes(Span<byte> data)
        {
            if (data.Length == 0) return;
            unsafe
            {
                fixed (byte* p = &data[0]) FillNonZero(p, data.Length);
            }
        }
#endif

        static void CheckRange(byte[] data, int offset, int count)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (offset < 0) throw new ArgumentOutOfRangeException("offset");
            if (count < 0) throw new ArgumentOutOfRangeException("count");
            if (count > data.Length - offset) throw new ArgumentException("offset and count exceed the array");
        }

        // All `count` bytes from the device, or zeros and an exception. Each
        // part is first asked for whole (one exchange with a daemon); when
        // the pool holds fewer, it takes what arrives, waiting up to the time
        // limit for each first byte.
        unsafe void Fill(byte* p, int count)
        {
            int got = 0;
            while (got < count)
            {
                int want = Math.Min(count - got, MaxRead);
                int n = NativeMethods.vornak_get_bytes(p + got, want, 1, IntPtr.Zero);
                if (n != want) n = NativeMethods.vornak_read(p + got, want, 1, timeoutMs, IntPtr.Zero);
                if (n <= 0)
                {
                    Wipe(p, got);
                    throw Failure();
                }
                got += n;
            }
        }

        // The device's bytes with the zeros left out, in order: zeros are
        // squeezed out and the rest drawn again until none is left.
        unsafe void FillNonZero(byte* p, int count)
        {
            int kept = 0;
            try
            {
                while (kept < count)
                {
                    Fill(p + kept, count - kept);
                    for (int i = kept; i < count; ++i)
                    {
                        if (p[i] != 0) p[kept++] = p[i];
                    }
                }
            }
            catch
            {
                Wipe(p, count);
                throw;
            }
        }

        static unsafe void Wipe(byte* p, int count)
        {
            for (int i = 0; i < count; ++i) System.Threading.Volatile.Write(ref p[i], (byte)0);
        }

        CryptographicException Failure()
        {
            string reason = lastMessage;
            return new CryptographicException(string.Format(
                "vornak: no device bytes within {0} ms ({1} device{2} at the last connect){3}", timeoutMs,
                deviceCount, deviceCount == 1 ? "" : "s", reason.Length > 0 ? "; the library's last word: " + reason : ""));
        }
    }

    static class NativeMethods
    {
        // "vornak": vornak.dll on Windows, libvornak.so on Linux.
        const string Library = "vornak";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void LineCallback(IntPtr line, IntPtr context);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornak_connect();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern unsafe int vornak_get_bytes(byte* output, int length, int deviceOnly, IntPtr fromDevice);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern unsafe int vornak_read(byte* output, int length, int deviceOnly, int timeoutMs,
                                                      IntPtr fromDevice);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vornak_set_log_callback(LineCallback callback, IntPtr context);
    }
}
