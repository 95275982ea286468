# Keeps notes in notes.db: in the folder given as the first argument, or in
# the default folder.  Uses Fiddle, which comes with Ruby.
require 'fiddle'
require 'fiddle/import'

module Quorvel
  extend Fiddle::Importer
  dlload ENV.fetch('QUORVEL_LIBRARY', 'libquorvel.so.2')
  # C's bool is one byte: read it as unsigned char (an int would take in
  # three more bytes that the library never set), and 0 is true in Ruby.
  typealias 'bool', 'unsigned char'
  extern 'bool SetDBPath(const char *)'
  extern 'bool SetCustomPath(const char *)'
  extern 'const char *GetDBPath()'
  extern 'bool CreateTableinDB(const char *)'
  extern 'bool UpdateValueinDB(const char *)'
  extern 'int64_t CountRowsinDB(const char *)'
  extern 'const char *GetDATAfromDB(const char *)'
  # A value for parameter INDEX of this thread's next data call.
  extern 'bool QuorvelBindText(int, const char *)'

  # A returned text is the library's until this thread's next call of the
  # same function: copy it now (to_s) and tag the bytes as UTF-8.
  def self.text(pointer)
    pointer.to_s.force_encoding(Encoding::UTF_8)
  end

  def self.ok?(result)
    result != 0
  end

  # Inserts TEXT as a value bound to the ?, never spliced into the SQL.
  def self.insert(text)
    ok?(QuorvelBindText(1, text)) && ok?(UpdateValueinDB('INSERT INTO notes VALUES (?);'))
  end
end

def fail!(message)
  warn message
  exit 1
end

note = 'Grüße, 世界 ✓'
quoted = "it's here" # a quote ends an SQL literal
folder = ARGV[0]
unless Quorvel.ok?(Quorvel.SetDBPath('notes.db')) &&
       (folder.nil? || Quorvel.ok?(Quorvel.SetCustomPath(folder))) &&
       Quorvel.ok?(Quorvel.CreateTableinDB('CREATE TABLE IF NOT EXISTS notes(body TEXT);'))
  fail! "cannot set up #{Quorvel.text(Quorvel.GetDBPath)}"
end
before = Quorvel.CountRowsinDB('SELECT count(*) FROM notes;')
fail! 'insert failed' unless Quorvel.insert(quoted) && Quorvel.insert(note)
count = Quorvel.CountRowsinDB('SELECT count(*) FROM notes;')
previous = Quorvel.text(Quorvel.GetDATAfromDB('SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;'))
last = Quorvel.text(Quorvel.GetDATAfromDB('SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;'))
unless count == before + 2 && previous == quoted && last == note
  fail! "unexpected: #{count} notes, last: #{last}"
end
puts "#{Quorvel.text(Quorvel.GetDBPath)}: #{count} notes, last: #{last}"
