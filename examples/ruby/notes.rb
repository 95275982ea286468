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

  # A returned text is the library's until this thread's next call of the
  # same function: copy it now (to_s) and tag the bytes as UTF-8.
  def self.text(pointer)
    pointer.to_s.force_encoding(Encoding::UTF_8)
  end

  def self.ok?(result)
    result != 0
  end
end

def fail!(message)
  warn message
  exit 1
end

note = 'Grüße, 世界 ✓'
folder = ARGV[0]
unless Quorvel.ok?(Quorvel.SetDBPath('notes.db')) &&
       (folder.nil? || Quorvel.ok?(Quorvel.SetCustomPath(folder))) &&
       Quorvel.ok?(Quorvel.CreateTableinDB('CREATE TABLE IF NOT EXISTS notes(body TEXT);'))
  fail! "cannot set up #{Quorvel.text(Quorvel.GetDBPath)}"
end
before = Quorvel.CountRowsinDB('SELECT count(*) FROM notes;')
unless Quorvel.ok?(Quorvel.UpdateValueinDB("INSERT INTO notes VALUES ('hello');")) &&
       Quorvel.ok?(Quorvel.UpdateValueinDB("INSERT INTO notes VALUES ('#{note}');"))
  fail! 'insert failed'
end
count = Quorvel.CountRowsinDB('SELECT count(*) FROM notes;')
last = Quorvel.text(Quorvel.GetDATAfromDB('SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;'))
fail! "unexpected: #{count} notes, last: #{last}" unless count == before + 2 && last == note
puts "#{Quorvel.text(Quorvel.GetDBPath)}: #{count} notes, last: #{last}"
