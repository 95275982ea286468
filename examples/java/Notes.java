// Keeps notes in notes.db: in the folder given as the first argument, or in
// the default folder.  Build: javac -encoding UTF-8 -cp /usr/share/java/jna.jar Notes.java
import com.sun.jna.Library;
import com.sun.jna.Native;
import java.io.FileOutputStream;
import java.io.FileDescriptor;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

public class Notes {
    // C's bool is one byte: declared as byte, since JNA's boolean is a
    // four-byte int whose upper bytes a one-byte result leaves undefined.
    // Texts are UTF-8 (jna.encoding below); JNA copies a returned
    // const char * into a String on the calling thread when the call
    // returns, while the text is still that thread's.
    public interface Quorvel extends Library {
        byte SetDBPath(String name);
        byte SetCustomPath(String folder);
        String GetDBPath();
        byte CreateTableinDB(String sql);
        byte UpdateValueinDB(String sql);
        long CountRowsinDB(String sql);
        String GetDateTimeOfDB(String sql);
        String GetDATAfromDB(String sql);
        // Values for the parameters of the calling thread's next data call.
        byte QuorvelBindText(int index, String value);
        byte QuorvelBindInteger(int index, long value);
        byte QuorvelBindReal(int index, double value);
        byte QuorvelBindNull(int index);
        void QuorvelClearBindings();
    }

    static boolean ok(byte result) {
        return result != 0;
    }

    // Inserts TEXT as a value bound to the ?, never spliced into the SQL.
    static boolean insert(Quorvel q, String text) {
        return ok(q.QuorvelBindText(1, text)) && ok(q.UpdateValueinDB("INSERT INTO notes VALUES (?);"));
    }

    public static void main(String[] args) {
        // JNA encodes String arguments in jna.encoding, by default the
        // platform's charset (ASCII in the C locale): set it before JNA is
        // first used, or run java -Djna.encoding=UTF-8.
        System.setProperty("jna.encoding", "UTF-8");
        if (!Native.getDefaultStringEncoding().equals("UTF-8"))
            throw new IllegalStateException("JNA was loaded before jna.encoding was set");
        Quorvel q = Native.load(
            System.getenv().getOrDefault("QUORVEL_LIBRARY", "libquorvel.so.2"), Quorvel.class);
        // System.out writes in the platform's charset too: print UTF-8.
        PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true,
                                          StandardCharsets.UTF_8);
        String note = "Grüße, 世界 ✓";
        String quoted = "it's here";    // a quote ends an SQL literal
        if (!ok(q.SetDBPath("notes.db")) || (args.length > 0 && !ok(q.SetCustomPath(args[0])))
                || !ok(q.CreateTableinDB("CREATE TABLE IF NOT EXISTS notes(body TEXT);"))) {
            System.err.println("cannot set up " + q.GetDBPath());
            System.exit(1);
        }
        long before = q.CountRowsinDB("SELECT count(*) FROM notes;");
        if (!insert(q, quoted) || !insert(q, note)) {
            System.err.println("insert failed");
            System.exit(1);
        }
        long count = q.CountRowsinDB("SELECT count(*) FROM notes;");
        String previous = q.GetDATAfromDB("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;");
        String last = q.GetDATAfromDB("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;");
        if (count != before + 2 || !previous.equals(quoted) || !last.equals(note)) {
            System.err.println("unexpected: " + count + " notes, last: " + last);
            System.exit(1);
        }
        out.println(q.GetDBPath() + ": " + count + " notes, last: " + last);
    }
}
