// Command bench times 32-byte Reads through vornak.Reader (VORNAK_DAEMON
// names the daemon): ROUNDS rounds of READS Reads, each round once the
// daemon's pool holds all of them; prints the median as "median_ns N"
// (bench/bindings_bench.sh compares it with the C client's draw).
//
//	bench ROUNDS READS
package main

import (
	"fmt"
	"os"
	"sort"
	"strconv"
	"time"

	"vornak"
)

func main() {
	rounds, reads := 5, 1000
	if len(os.Args) > 2 {
		rounds, _ = strconv.Atoi(os.Args[1])
		reads, _ = strconv.Atoi(os.Args[2])
	}
	var times []time.Duration
	buffer := make([]byte, 32)
	for r := 0; r < rounds; r++ {
		for waited := 0; waited < 5000; waited++ {
			if held, err := vornak.Reader.Available(); err != nil || held >= reads*32 {
				break
			}
			time.Sleep(2 * time.Millisecond)
		}
		for i := 0; i < reads; i++ {
			start := time.Now()
			_, err := vornak.Reader.Read(buffer)
			times = append(times, time.Since(start))
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
		}
	}
	sort.Slice(times, func(i, j int) bool { return times[i] < times[j] })
	fmt.Printf("median_ns %d\n", times[len(times)/2].Nanoseconds())
}
