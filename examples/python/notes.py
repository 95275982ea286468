"""Keeps notes in notes.db: in the folder given as the first argument, or in
the default folder.  Run: python3 notes.py [FOLDER], with quorvel.py from
bindings/python on the module path or installed with pip."""
import sys

from quorvel import Quorvel

NOTE = "Grüße, 世界 ✓"
QUOTED = "it's here"            # a quote would end an SQL literal: bound, never spliced

db = Quorvel()                  # finds the library; or Quorvel("/path/to/libquorvel.so.2")
if not db.set_db_path("notes.db") or (len(sys.argv) > 1 and not db.set_custom_path(sys.argv[1])):
    sys.exit(f"cannot set the location: {db.last_error}")
if not db.create_table("CREATE TABLE IF NOT EXISTS notes(body TEXT);"):
    sys.exit(db.last_error)
before = db.count_rows("SELECT count(*) FROM notes;")
for note in (QUOTED, NOTE):
    if not db.update_value("INSERT INTO notes VALUES (?);", note):  # the note is bound to the ?
        sys.exit(db.last_error)  # the change was not made; this says why
last_id = db.lastrowid          # the rowid the last insert gave its row
count = db.count_rows("SELECT count(*) FROM notes;")
# The text is copied on this thread as the call returns: the string is ours.
previous = db.get_data("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;")
last = db.get_data("SELECT body FROM notes WHERE rowid = ?;", last_id)
if count != before + 2 or previous != QUOTED or last != NOTE:
    sys.exit(f"unexpected: {count} notes, last: {last}")
print(f"{db.get_db_path()}: {count} notes, last: {last}")
