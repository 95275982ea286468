// Keeps notes in notes.db: in the folder given as the first argument, or in
// the default folder.  Build: go build (pkg-config finds quorvel.pc; outside
// the system prefixes PKG_CONFIG_PATH=PREFIX/lib/pkgconfig)
package main

/*
#cgo pkg-config: quorvel
#include <stdlib.h>
#include <quorvel.h>
*/
import "C"

import (
	"errors"
	"fmt"
	"os"
	"runtime"
	"sync"
	"unsafe"
)

// A returned text and the reason QuorvelLastError gives belong to the OS
// thread that made the call, and a goroutine can move to another thread
// between two cgo calls.  So every function below pins its goroutine with
// runtime.LockOSThread across the call, the copy of its text (C.GoString)
// and the reading of the reason.

func cstring(s string) (*C.char, func()) {
	c := C.CString(s)
	return c, func() { C.free(unsafe.Pointer(c)) }
}

// lastError says why this thread's latest call failed, nil after a success:
// the reason is empty exactly when the call succeeded, so it stands for a
// bool result too.
func lastError() error {
	if reason := C.GoString(C.QuorvelLastError()); reason != "" {
		return errors.New(reason)
	}
	return nil
}

func SetLocation(name, folder string) error {
	n, freeName := cstring(name)
	defer freeName()
	runtime.LockOSThread()
	defer runtime.UnlockOSThread()
	if !bool(C.SetDBPath(n)) || folder == "" {
		return lastError()
	}
	f, freeFolder := cstring(folder)
	defer freeFolder()
	C.SetCustomPath(f)
	return lastError()
}

func Path() string {
	runtime.LockOSThread()
	defer runtime.UnlockOSThread()
	return C.GoString(C.GetDBPath())
}

func CreateTable(sql string) error {
	s, free := cstring(sql)
	defer free()
	runtime.LockOSThread()
	defer runtime.UnlockOSThread()
	C.CreateTableinDB(s)
	return lastError()
}

// Update runs sql with texts bound to its parameters 1, 2, ...  The values
// are kept for the thread's next data call, so they are set on the thread
// that then makes the call.
func Update(sql string, texts ...string) error {
	s, free := cstring(sql)
	defer free()
	runtime.LockOSThread()
	defer runtime.UnlockOSThread()
	for i, text := range texts {
		t, freeText := cstring(text)
		kept := bool(C.QuorvelBindText(C.int(i+1), t)) // copied at once
		freeText()
		if !kept {
			err := lastError()
			C.QuorvelClearBindings() // none is left for a later call
			return err
		}
	}
	C.UpdateValueinDB(s)
	return lastError()
}

func Count(sql string) (int64, error) {
	s, free := cstring(sql)
	defer free()
	runtime.LockOSThread()
	defer runtime.UnlockOSThread()
	n := int64(C.CountRowsinDB(s))
	return n, lastError()
}

func Data(sql string) (string, error) {
	s, free := cstring(sql)
	defer free()
	runtime.LockOSThread()
	defer runtime.UnlockOSThread()
	text := C.GoString(C.GetDATAfromDB(s))
	return text, lastError()
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func main() {
	const note = "Grüße, 世界 ✓"
	const quoted = "it's here" // a quote ends an SQL literal: bound, never spliced
	const last = "SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;"
	folder := ""
	if len(os.Args) > 1 {
		folder = os.Args[1]
	}
	if err := SetLocation("notes.db", folder); err != nil {
		fail("%v", err)
	}
	if err := CreateTable("CREATE TABLE IF NOT EXISTS notes(body TEXT);"); err != nil {
		fail("%v", err)
	}
	before, err := Count("SELECT count(*) FROM notes;")
	if err != nil {
		fail("%v", err)
	}
	for _, text := range []string{quoted, note} {
		if err := Update("INSERT INTO notes VALUES (?);", text); err != nil {
			fail("%v", err) // the change was not made; this says why
		}
	}
	count, err := Count("SELECT count(*) FROM notes;")
	if err != nil || count != before+2 {
		fail("expected %d notes, found %d (%v)", before+2, count, err)
	}
	if text, err := Data("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;"); text != quoted || err != nil {
		fail("the note before the last is %q (%v)", text, err)
	}

	// Goroutines call side by side.  With one P, a goroutine back from a
	// cgo call often resumes on another OS thread: each checks the text it
	// read, and that the reason for its failed change names its own column.
	// That change binds a value too: one left on a thread the call did not
	// run on would fail a later read there.
	runtime.GOMAXPROCS(1)
	var wg sync.WaitGroup
	wrong := make(chan string, 8)
	for i := 0; i < 8; i++ {
		wg.Add(1)
		go func(column string) {
			defer wg.Done()
			reason := "UpdateValueinDB: table notes has no column named " + column
			for j := 0; j < 200; j++ {
				if text, err := Data(last); text != note || err != nil {
					wrong <- fmt.Sprintf("read %q (%v)", text, err)
					return
				}
				err := Update("INSERT INTO notes("+column+") VALUES (?);", column)
				if err == nil || err.Error() != reason {
					wrong <- fmt.Sprintf("expected %q, got %v", reason, err)
					return
				}
			}
		}(fmt.Sprintf("c%d", i))
	}
	wg.Wait()
	close(wrong)
	for message := range wrong {
		fail("a goroutine: %s", message)
	}

	text, err := Data(last)
	if text != note || err != nil {
		fail("last note is %q (%v)", text, err)
	}
	fmt.Printf("%s: %d notes, last: %s\n", Path(), count, text)
}
