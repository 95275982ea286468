// Keeps notes in notes.db: in the folder given as the first argument, or in
// the default folder.  Build: CGO_CFLAGS=-I... CGO_LDFLAGS=-L... go build
package main

/*
#cgo LDFLAGS: -lquorvel
#include <stdlib.h>
#include <quorvel.h>
*/
import "C"

import (
	"fmt"
	"os"
	"sync"
	"unsafe"
)

// Quorvel serialises every call.  A returned text is the library's until the
// next call of the same function from any goroutine, so the copy
// (C.GoString) happens under the same lock as the call.
type Quorvel struct{ mu sync.Mutex }

func cstring(s string) (*C.char, func()) {
	c := C.CString(s)
	return c, func() { C.free(unsafe.Pointer(c)) }
}

func (q *Quorvel) SetLocation(name, folder string) bool {
	n, freeName := cstring(name)
	defer freeName()
	q.mu.Lock()
	defer q.mu.Unlock()
	if !bool(C.SetDBPath(n)) {
		return false
	}
	if folder == "" {
		return true
	}
	f, freeFolder := cstring(folder)
	defer freeFolder()
	return bool(C.SetCustomPath(f))
}

func (q *Quorvel) Path() string {
	q.mu.Lock()
	defer q.mu.Unlock()
	return C.GoString(C.GetDBPath())
}

func (q *Quorvel) CreateTable(sql string) bool {
	s, free := cstring(sql)
	defer free()
	q.mu.Lock()
	defer q.mu.Unlock()
	return bool(C.CreateTableinDB(s))
}

func (q *Quorvel) Update(sql string) bool {
	s, free := cstring(sql)
	defer free()
	q.mu.Lock()
	defer q.mu.Unlock()
	return bool(C.UpdateValueinDB(s))
}

func (q *Quorvel) Count(sql string) int64 {
	s, free := cstring(sql)
	defer free()
	q.mu.Lock()
	defer q.mu.Unlock()
	return int64(C.CountRowsinDB(s))
}

func (q *Quorvel) Data(sql string) string {
	s, free := cstring(sql)
	defer free()
	q.mu.Lock()
	defer q.mu.Unlock()
	return C.GoString(C.GetDATAfromDB(s))
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func main() {
	const note = "Grüße, 世界 ✓"
	const last = "SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;"
	var q Quorvel
	folder := ""
	if len(os.Args) > 1 {
		folder = os.Args[1]
	}
	if !q.SetLocation("notes.db", folder) ||
		!q.CreateTable("CREATE TABLE IF NOT EXISTS notes(body TEXT);") {
		fail("cannot set up %s", q.Path())
	}
	before := q.Count("SELECT count(*) FROM notes;")
	if !q.Update("INSERT INTO notes VALUES ('hello');") ||
		!q.Update("INSERT INTO notes VALUES ('"+note+"');") {
		fail("insert failed")
	}
	count := q.Count("SELECT count(*) FROM notes;")
	if count != before+2 {
		fail("expected %d notes, found %d", before+2, count)
	}

	// A few goroutines read at once; each gets the whole text it asked for.
	var wg sync.WaitGroup
	wrong := make(chan string, 4)
	for i := 0; i < 4; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			for j := 0; j < 200; j++ {
				sql := last
				want := note
				if (i+j)%2 == 1 {
					sql, want = "SELECT body FROM notes ORDER BY rowid LIMIT 1;", "hello"
				}
				if got := q.Data(sql); got != want {
					wrong <- got
					return
				}
			}
		}(i)
	}
	wg.Wait()
	close(wrong)
	for got := range wrong {
		fail("a goroutine read %q", got)
	}

	text := q.Data(last)
	if text != note {
		fail("last note is %q", text)
	}
	fmt.Printf("%s: %d notes, last: %s\n", q.Path(), count, text)
}
