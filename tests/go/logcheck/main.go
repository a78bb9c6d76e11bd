// logcheck checks a signing log's checkpoints and proofs with Go's own
// transparency-log packages, independently of the toolkit's code.
//
//	logcheck checkpoint VKEY CHECKPOINT        open the signed note
//	logcheck proof VKEY BUNDLE                 the bundle's record is in its checkpoint's tree
//	logcheck tree VKEY RECORDS OLD NEW         OLD's tree is a prefix of NEW's, by a consistency proof
//	                                           made from the records
//
// Each prints "ok" and exits 0, or prints the reason and exits 1.
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"os"
	"strconv"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

type tree struct {
	size int64
	root tlog.Hash
}

func fail(format string, args ...interface{}) {
	fmt.Printf(format+"\n", args...)
	os.Exit(1)
}

func readFile(path string) []byte {
	data, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	return data
}

func verifier(path string) note.Verifier {
	v, err := note.NewVerifier(strings.TrimSpace(string(readFile(path))))
	if err != nil {
		fail("verifier key: %v", err)
	}
	return v
}

func openCheckpoint(v note.Verifier, text []byte) tree {
	n, err := note.Open(text, note.VerifierList(v))
	if err != nil {
		fail("note.Open: %v", err)
	}
	lines := strings.Split(n.Text, "\n")
	if len(lines) < 4 || lines[0] != v.Name() {
		fail("checkpoint body: %q", n.Text)
	}
	size, err := strconv.ParseInt(lines[1], 10, 64)
	if err != nil {
		fail("tree size: %v", err)
	}
	raw, err := base64.StdEncoding.DecodeString(lines[2])
	if err != nil || len(raw) != tlog.HashSize {
		fail("root: %q", lines[2])
	}
	var t tree
	t.size = size
	copy(t.root[:], raw)
	return t
}

type bundle struct {
	Origin         string   `json:"origin"`
	Index          int64    `json:"index"`
	Record         string   `json:"record"`
	InclusionProof []string `json:"inclusion_proof"`
	Checkpoint     string   `json:"checkpoint"`
}

func main() {
	if len(os.Args) < 4 {
		fail("usage: logcheck checkpoint|proof|tree VKEY ...")
	}
	v := verifier(os.Args[2])
	switch os.Args[1] {
	case "checkpoint":
		t := openCheckpoint(v, readFile(os.Args[3]))
		fmt.Printf("ok %d %s\n", t.size, t.root)
	case "proof":
		var b bundle
		if err := json.Unmarshal(readFile(os.Args[3]), &b); err != nil {
			fail("bundle: %v", err)
		}
		if b.Origin != v.Name() {
			fail("origin %q", b.Origin)
		}
		t := openCheckpoint(v, []byte(b.Checkpoint))
		var p tlog.RecordProof
		for _, s := range b.InclusionProof {
			raw, err := base64.StdEncoding.DecodeString(s)
			if err != nil || len(raw) != tlog.HashSize {
				fail("proof hash %q", s)
			}
			var h tlog.Hash
			copy(h[:], raw)
			p = append(p, h)
		}
		if err := tlog.CheckRecord(p, t.size, t.root, b.Index, tlog.RecordHash([]byte(b.Record))); err != nil {
			fail("tlog.CheckRecord: %v", err)
		}
		fmt.Println("ok")
	case "tree":
		if len(os.Args) != 6 {
			fail("usage: logcheck tree VKEY RECORDS OLD NEW")
		}
		var stored []tlog.Hash
		reader := tlog.HashReaderFunc(func(indexes []int64) ([]tlog.Hash, error) {
			out := make([]tlog.Hash, len(indexes))
			for i, x := range indexes {
				out[i] = stored[x]
			}
			return out, nil
		})
		scanner := bufio.NewScanner(bytes.NewReader(readFile(os.Args[3])))
		scanner.Buffer(make([]byte, 1<<20), 1<<24)
		var n int64
		for scanner.Scan() {
			hashes, err := tlog.StoredHashes(n, scanner.Bytes(), reader)
			if err != nil {
				fail("%v", err)
			}
			stored = append(stored, hashes...)
			n++
		}
		old := openCheckpoint(v, readFile(os.Args[4]))
		now := openCheckpoint(v, readFile(os.Args[5]))
		if now.size > n || old.size > now.size {
			fail("sizes %d %d with %d records", old.size, now.size, n)
		}
		p, err := tlog.ProveTree(now.size, old.size, reader)
		if err != nil {
			fail("tlog.ProveTree: %v", err)
		}
		if err := tlog.CheckTree(p, now.size, now.root, old.size, old.root); err != nil {
			fail("tlog.CheckTree: %v", err)
		}
		fmt.Println("ok")
	default:
		fail("unknown command %q", os.Args[1])
	}
}
