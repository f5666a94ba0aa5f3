// tlog_check prints what Go's transparency-log and signed-note packages
// (golang.org/x/mod/sumdb/tlog and note) make of an audit log's lines, for
// the server's tests to compare with its own tree, proofs and notes.
//
//	tlog_check LINES VKEY NOTE
//
// LINES holds one leaf per line (without its line break). Prints, base64:
//
//	tree N HEAD                     for every size N
//	record I N HASH,HASH,...         inclusion proof of leaf I in size N
//	consistency M N HASH,HASH,...    that size M is the start of size N
//	note TEXT-BASE64 | note-error REASON   NOTE opened with VKEY
//	go-vkey VKEY, go-note NOTE-BASE64      a note Go signed with a new key
package main

import (
	"bufio"
	"crypto/rand"
	"encoding/base64"
	"fmt"
	"os"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

func b64(b []byte) string { return base64.StdEncoding.EncodeToString(b) }

func proof(hs []tlog.Hash) string {
	var parts []string
	for _, h := range hs {
		parts = append(parts, b64(h[:]))
	}
	return strings.Join(parts, ",")
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: tlog_check LINES VKEY NOTE")
		os.Exit(2)
	}
	data, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var stored []tlog.Hash
	reader := tlog.HashReaderFunc(func(idx []int64) ([]tlog.Hash, error) {
		out := make([]tlog.Hash, len(idx))
		for i, x := range idx {
			out[i] = stored[x]
		}
		return out, nil
	})
	scanner := bufio.NewScanner(strings.NewReader(string(data)))
	scanner.Buffer(make([]byte, 1<<20), 1<<20)
	var n int64
	for scanner.Scan() {
		hs, err := tlog.StoredHashes(n, scanner.Bytes(), reader)
		if err != nil {
			panic(err)
		}
		stored = append(stored, hs...)
		n++
	}
	for size := int64(1); size <= n; size++ {
		h, err := tlog.TreeHash(size, reader)
		if err != nil {
			panic(err)
		}
		fmt.Printf("tree %d %s\n", size, b64(h[:]))
		for i := int64(0); i < size; i++ {
			p, err := tlog.ProveRecord(size, i, reader)
			if err != nil {
				panic(err)
			}
			fmt.Printf("record %d %d %s\n", i, size, proof(p))
		}
		for m := int64(1); m < size; m++ {
			p, err := tlog.ProveTree(size, m, reader)
			if err != nil {
				panic(err)
			}
			fmt.Printf("consistency %d %d %s\n", m, size, proof(p))
		}
	}

	vkey, err := os.ReadFile(os.Args[2])
	if err != nil {
		panic(err)
	}
	msg, err := os.ReadFile(os.Args[3])
	if err != nil {
		panic(err)
	}
	v, err := note.NewVerifier(strings.TrimSpace(string(vkey)))
	if err != nil {
		fmt.Printf("note-error %v\n", err)
	} else if n, err := note.Open(msg, note.VerifierList(v)); err != nil {
		fmt.Printf("note-error %v\n", err)
	} else {
		fmt.Printf("note %s\n", b64([]byte(n.Text)))
	}

	skey, gvkey, err := note.GenerateKey(rand.Reader, "go-check")
	if err != nil {
		panic(err)
	}
	signer, err := note.NewSigner(skey)
	if err != nil {
		panic(err)
	}
	signed, err := note.Sign(&note.Note{Text: "go-check\n3\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"}, signer)
	if err != nil {
		panic(err)
	}
	fmt.Printf("go-vkey %s\ngo-note %s\n", gvkey, b64(signed))
}
