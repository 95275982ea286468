// Keeps notes in notes.db: in the folder given as the first argument, or in
// the default folder.  Build: QUORVEL_LIB_DIR=... cargo build (see build.rs)
use std::ffi::{CStr, CString};
use std::os::raw::{c_char, c_int};
use std::process::exit;

// The library's location and data functions as quorvel.h declares them: Rust's bool is
// C's one-byte bool, the count is a signed 64-bit integer, texts are UTF-8.
extern "C" {
    fn SetDBPath(name: *const c_char) -> bool;
    fn SetCustomPath(folder: *const c_char) -> bool;
    fn GetDBPath() -> *const c_char;
    fn CreateTableinDB(sql: *const c_char) -> bool;
    fn UpdateValueinDB(sql: *const c_char) -> bool;
    fn CountRowsinDB(sql: *const c_char) -> i64;
    #[allow(dead_code)]
    fn GetDateTimeOfDB(sql: *const c_char) -> *const c_char;
    fn GetDATAfromDB(sql: *const c_char) -> *const c_char;
}

// Values for the parameters of the calling thread's next data call.
#[allow(dead_code)]
extern "C" {
    fn QuorvelBindText(index: c_int, value: *const c_char) -> bool;
    fn QuorvelBindInteger(index: c_int, value: i64) -> bool;
    fn QuorvelBindReal(index: c_int, value: f64) -> bool;
    fn QuorvelBindNull(index: c_int) -> bool;
    fn QuorvelClearBindings();
}

// A text argument: CString refuses a NUL inside, which C would cut there.
fn c(text: &str) -> CString {
    CString::new(text).expect("no NUL inside a text")
}

// A returned text is the library's until this thread's next call of the
// same function: copy it at once, on the thread that made the call.
fn copied(text: *const c_char) -> String {
    unsafe { CStr::from_ptr(text) }.to_str().expect("UTF-8").to_owned()
}

fn main() {
    let note = "Grüße, 世界 ✓";
    let quoted = "it's here"; // a quote ends an SQL literal: bound, never spliced
    let folder = std::env::args().nth(1);
    unsafe {
        if !SetDBPath(c("notes.db").as_ptr())
            || folder.map_or(false, |f| !SetCustomPath(c(&f).as_ptr()))
            || !CreateTableinDB(c("CREATE TABLE IF NOT EXISTS notes(body TEXT);").as_ptr())
        {
            eprintln!("cannot set up {}", copied(GetDBPath()));
            exit(1);
        }
        let count = |sql: &str| CountRowsinDB(c(sql).as_ptr());
        let data = |sql: &str| copied(GetDATAfromDB(c(sql).as_ptr()));
        // The value is this thread's, for its next data call only.
        let insert = |text: &str| {
            QuorvelBindText(1, c(text).as_ptr())
                && UpdateValueinDB(c("INSERT INTO notes VALUES (?);").as_ptr())
        };
        let before = count("SELECT count(*) FROM notes;");
        if !insert(quoted) || !insert(note) {
            eprintln!("insert failed");
            exit(1);
        }
        let after = count("SELECT count(*) FROM notes;");
        let previous = data("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;");
        let last = data("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;");
        if after != before + 2 || previous != quoted || last != note {
            eprintln!("unexpected: {} notes, last: {}", after, last);
            exit(1);
        }
        println!("{}: {} notes, last: {}", copied(GetDBPath()), after, last);
    }
}
