// Command read writes COUNT device bytes from vornak.Reader (VORNAK_DAEMON
// names the daemon) to standard output, in reads of SIZE bytes:
//
//	read COUNT [SIZE]
//
// The suite runs it under wine against vornakd.exe's named pipe.
package main

import (
	"fmt"
	"os"
	"strconv"

	"vornak"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: read COUNT [SIZE]")
		os.Exit(2)
	}
	count, _ := strconv.Atoi(os.Args[1])
	size := 4096
	if len(os.Args) > 2 {
		size, _ = strconv.Atoi(os.Args[2])
	}
	buffer := make([]byte, size)
	for count > 0 {
		p := buffer
		if count < len(p) {
			p = p[:count]
		}
		if _, err := vornak.Reader.Read(p); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		if _, err := os.Stdout.Write(p); err != nil {
			os.Exit(1)
		}
		count -= len(p)
	}
}
