// logfmt_check reads logfmt lines with go-logfmt, a reader that is not the
// service's own, and writes each line back with every value in hex:
//
//	key=HEX key=HEX ...
//
// so that a test can compare the exact bytes a reader sees with what was
// meant. It reads the files named, or standard input. The first line that
// does not decode (a syntax error, a line without a key, a key or value
// that is not UTF-8) ends it with one line on standard error naming it, and
// status 1.
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"unicode/utf8"

	"github.com/go-logfmt/logfmt"
)

// check decodes every line of `in`, named `name`, writing the hex form to
// `out`; the first line it cannot decode is its error.
func check(name string, in io.Reader, out *bufio.Writer) error {
	lines := bufio.NewScanner(in)
	lines.Buffer(make([]byte, 0, 1<<16), 1<<24)
	for number := 1; lines.Scan(); number++ {
		fields, err := decodeLine(lines.Bytes())
		if err != nil {
			return fmt.Errorf("%s: line %d does not decode: %v: %q", name, number, err, lines.Text())
		}
		out.Write(fields)
	}
	return lines.Err()
}

// decodeLine gives one line's fields in hex, or says why it is not logfmt.
func decodeLine(line []byte) ([]byte, error) {
	var out bytes.Buffer
	decoder := logfmt.NewDecoder(bytes.NewReader(line))
	records := 0
	for decoder.ScanRecord() {
		records++
		fields := 0
		for decoder.ScanKeyval() {
			key, value := decoder.Key(), decoder.Value()
			if !utf8.Valid(key) || !utf8.Valid(value) {
				return nil, fmt.Errorf("key %q: not UTF-8", key)
			}
			if fields > 0 {
				out.WriteByte(' ')
			}
			fields++
			fmt.Fprintf(&out, "%s=%s", key, hex.EncodeToString(value))
		}
		if decoder.Err() == nil && fields == 0 {
			return nil, fmt.Errorf("no field")
		}
	}
	if err := decoder.Err(); err != nil {
		return nil, err
	}
	if records == 0 {
		return nil, fmt.Errorf("no field")
	}
	out.WriteByte('\n')
	return out.Bytes(), nil
}

func main() {
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	fail := func(err error) {
		out.Flush()
		fmt.Fprintln(os.Stderr, "logfmt_check:", err)
		os.Exit(1)
	}
	if len(os.Args) == 1 {
		if err := check("standard input", os.Stdin, out); err != nil {
			fail(err)
		}
		return
	}
	for _, name := range os.Args[1:] {
		file, err := os.Open(name)
		if err != nil {
			fail(err)
		}
		err = check(name, file, out)
		file.Close()
		if err != nil {
			fail(err)
		}
	}
}
