// Java's SecureRandom with SunPKCS11 configured for the module in a
// java.security override (java_check.sh), and no code of its own for it:
// `new SecureRandom()` and `SecureRandom.getInstanceStrong()` as any program
// calls them. Writes what each drew to a file, and times nextBytes(32) per
// call against Java's usual generator (NativePRNG) in the same run.
//   java VornakRandom.java DEFAULT_OUT STRONG_OUT TIMED_CALLS
import java.io.FileOutputStream;
import java.io.IOException;
import java.security.GeneralSecurityException;
import java.security.SecureRandom;

public class VornakRandom {
    static void draw(SecureRandom random, String path) throws IOException {
        System.out.println(path + ": " + random.getAlgorithm() + " from " + random.getProvider().getName());
        try (FileOutputStream out = new FileOutputStream(path)) {
            for (int size : new int[] {32, 32, 4096, 65536 + 32}) {
                byte[] bytes = new byte[size];
                random.nextBytes(bytes);
                out.write(bytes);
            }
        }
    }

    // Nanoseconds per nextBytes(32) call, the best of three rounds.
    static double perCall(SecureRandom random, int calls) {
        byte[] bytes = new byte[32];
        double best = Double.MAX_VALUE;
        for (int round = 0; round < 3; ++round) {
            long start = System.nanoTime();
            for (int i = 0; i < calls; ++i) random.nextBytes(bytes);
            best = Math.min(best, (System.nanoTime() - start) / (double) calls);
        }
        return best;
    }

    public static void main(String[] args) throws IOException, GeneralSecurityException {
        draw(new SecureRandom(), args[0]);
        draw(SecureRandom.getInstanceStrong(), args[1]);
        int calls = Integer.parseInt(args[2]);
        if (calls > 0) {
            double module = perCall(new SecureRandom(), calls);
            double usual = perCall(SecureRandom.getInstance("NativePRNG", "SUN"), calls);
            System.out.printf("nextBytes(32): %.1f us per call from the module, %.1f us from NativePRNG (%.1fx)%n",
                              module / 1000, usual / 1000, module / usual);
        }
    }
}
