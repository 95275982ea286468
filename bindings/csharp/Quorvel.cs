// C# binding for the Quorvel library.  Add this file to a C# project.
//
// QuorvelNative holds the functions exactly as the C header declares
// them; QuorvelDatabase wraps them in a small class that takes and returns
// strings.  The library is found under the name "quorvel":
//   Windows: Quorvel.dll (with sqlite3.dll) beside the program;
//   Linux:   libquorvel.so, from libquorvel-dev, the build tree or an
//            installed prefix, on the loader's path; with only the run-time
//            package (libquorvel.so.2), map the name in the program's
//            config file as Quorvel.exe.config in this folder shows (mono).
// Threads: every QuorvelDatabase call, the copy of its text and the reading
// of its error message happen under one lock shared by all objects
// (QuorvelDatabase.SyncRoot), and each object sets its own location before
// each call, so objects may be used from any thread.  Code that calls
// QuorvelNative itself beside them holds SyncRoot while it does.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Quorvel
{
    /// <summary>The C functions.  Booleans are one byte, the count
    /// 64 bits, arguments UTF-8.  The returned texts belong to the library:
    /// they are declared as IntPtr and copied with QuorvelNative.Text, since a
    /// string return would make the marshaller free the library's memory.
    /// </summary>
    public static class QuorvelNative
    {
        public const string Library = "quorvel";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool SetDBPath([MarshalAs(UnmanagedType.LPUTF8Str)] string name);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool SetCustomPath([MarshalAs(UnmanagedType.LPUTF8Str)] string folder);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetDBPath();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool CreateTableinDB([MarshalAs(UnmanagedType.LPUTF8Str)] string sql);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool UpdateValueinDB([MarshalAs(UnmanagedType.LPUTF8Str)] string sql);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern long CountRowsinDB([MarshalAs(UnmanagedType.LPUTF8Str)] string sql);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetDateTimeOfDB([MarshalAs(UnmanagedType.LPUTF8Str)] string sql);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetDATAfromDB([MarshalAs(UnmanagedType.LPUTF8Str)] string sql);

        /// <summary>Why the calling thread's last call failed, "" when it
        /// succeeded.  Older libraries lack it: calling it then throws
        /// EntryPointNotFoundException.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr QuorvelLastError();

        /// <summary>Copies a text the library returned (UTF-8, NUL-ended)
        /// into a string; null gives "".  Bytes that are not UTF-8 become
        /// U+FFFD.</summary>
        public static string Text(IntPtr text)
        {
            if (text == IntPtr.Zero)
            {
                return "";
            }
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
            {
                ++length;
            }
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }

    /// <summary>A database file of the library's, as a class.  Each object
    /// keeps its own location (a file name and a folder) and sets it in the
    /// library before each of its calls, under the lock all objects share,
    /// so objects on different files never write to each other's file, from
    /// one thread or from several.</summary>
    public sealed class QuorvelDatabase
    {
        /// <summary>Held across every call into the library, the copy of
        /// its text and the reading of its error message.  The library's
        /// location and its returned texts are process-wide, so the lock is
        /// one for all objects.</summary>
        public static readonly object SyncRoot = new object();

        // Whether the library has QuorvelLastError; null until first tried.
        // Guarded by SyncRoot.
        static bool? hasLastError;

        readonly string fileName;
        readonly string folder;       // null: the default folder
        readonly ThreadLocal<string> lastError = new ThreadLocal<string>();

        /// <summary>Names the database file in the default folder, which is
        /// created when missing.</summary>
        public QuorvelDatabase(string fileName) : this(fileName, null, false)
        {
        }

        /// <summary>Names the database file in a folder of the host's own,
        /// used as given.</summary>
        public QuorvelDatabase(string fileName, string folder)
            : this(fileName, folder ?? throw new ArgumentNullException(nameof(folder)), true)
        {
        }

        QuorvelDatabase(string fileName, string folder, bool custom)
        {
            this.fileName = fileName ?? throw new ArgumentNullException(nameof(fileName));
            this.folder = folder;
            lock (SyncRoot)
            {
                if (!Apply())
                {
                    string reason = LastError;
                    throw new InvalidOperationException(
                        "the Quorvel library did not take the " + (custom ? "location" : "file name")
                        + (string.IsNullOrEmpty(reason) ? "" : ": " + reason));
                }
            }
        }

        /// <summary>Why this object's last call on the calling thread
        /// failed: one line naming the library function and the reason
        /// ("UpdateValueinDB: no such table: t"), or "" when it succeeded.
        /// Each thread sees its own calls only.  null before this thread's
        /// first call on this object, and when the library has no
        /// QuorvelLastError (an older library).</summary>
        public string LastError => lastError.Value;

        /// <summary>The path of this object's file: folder + separator +
        /// name.</summary>
        public string Path => Call(() => QuorvelNative.Text(QuorvelNative.GetDBPath()), "");

        /// <summary>Runs every statement of the script, creating the file
        /// when missing; false when a statement fails.</summary>
        public bool CreateTable(string script) => Call(() => QuorvelNative.CreateTableinDB(script), false);

        /// <summary>Runs the first statement once on an existing file; false
        /// when the change was not made.</summary>
        public bool UpdateValue(string statement) => Call(() => QuorvelNative.UpdateValueinDB(statement), false);

        /// <summary>The integer in the last column of the last row; 0 for no
        /// row and on every failure.</summary>
        public long CountRows(string query) => Call(() => QuorvelNative.CountRowsinDB(query), 0L);

        /// <summary>The text in the last column of the last row (the
        /// GetDateTimeOfDB text); "" for no row and on every failure.</summary>
        public string GetDateTime(string query) => Call(() => QuorvelNative.Text(QuorvelNative.GetDateTimeOfDB(query)), "");

        /// <summary>The same, through GetDATAfromDB.</summary>
        public string GetData(string query) => Call(() => QuorvelNative.Text(QuorvelNative.GetDATAfromDB(query)), "");

        // The call with this object's location in force, its text copied
        // and its error message read before the lock is let go.  FAILURE
        // when the location could not be set (the call is not made then).
        T Call<T>(Func<T> call, T failure)
        {
            lock (SyncRoot)
            {
                if (!Apply())
                {
                    return failure;
                }
                T result = call();
                Record();
                return result;
            }
        }

        // Sets this object's location in the library.  The caller holds
        // SyncRoot.
        bool Apply()
        {
            if (!QuorvelNative.SetDBPath(fileName) || (folder != null && !QuorvelNative.SetCustomPath(folder)))
            {
                Record();
                return false;
            }
            return true;
        }

        // Keeps the reason for the call just made, read on the same thread
        // under the same lock.  The caller holds SyncRoot.
        void Record()
        {
            string reason = null;
            if (hasLastError != false)
            {
                try
                {
                    reason = QuorvelNative.Text(QuorvelNative.QuorvelLastError());
                    hasLastError = true;
                }
                catch (EntryPointNotFoundException)
                {
                    hasLastError = false;
                }
            }
            lastError.Value = reason;
        }
    }
}
