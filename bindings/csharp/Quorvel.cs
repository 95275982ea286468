// C# binding for the Quorvel library.  Add this file to a C# project.
//
// QuorvelNative holds the eight functions exactly as the C header declares
// them; QuorvelDatabase wraps them in a small class that takes and returns
// strings.  The library is found under the name "quorvel":
//   Windows: Quorvel.dll (with sqlite3.dll) beside the program;
//   Linux:   libquorvel.so, from libquorvel-dev, the build tree or an
//            installed prefix, on the loader's path; with only the run-time
//            package (libquorvel.so.2), map the name in the program's
//            config file as Quorvel.exe.config in this folder shows (mono).
// Calls must not overlap: use the library from one thread at a time.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Quorvel
{
    /// <summary>The eight C functions.  Booleans are one byte, the count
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

    /// <summary>The library as a class.  Every instance in a process
    /// shares the library's one state: one location, one call at a
    /// time.</summary>
    public sealed class QuorvelDatabase
    {
        /// <summary>Names the database file in the default folder, which is
        /// created when missing.</summary>
        public QuorvelDatabase(string fileName)
        {
            if (!QuorvelNative.SetDBPath(fileName ?? throw new ArgumentNullException(nameof(fileName))))
            {
                throw new InvalidOperationException("the Quorvel library did not take the file name");
            }
        }

        /// <summary>Names the database file in a folder of the host's own,
        /// used as given.</summary>
        public QuorvelDatabase(string fileName, string folder) : this(fileName)
        {
            if (!QuorvelNative.SetCustomPath(folder ?? throw new ArgumentNullException(nameof(folder))))
            {
                throw new InvalidOperationException("the Quorvel library did not take the folder");
            }
        }

        /// <summary>The path in force: folder + separator + name.</summary>
        public string Path => QuorvelNative.Text(QuorvelNative.GetDBPath());

        /// <summary>Runs every statement of the script, creating the file
        /// when missing; false when a statement fails.</summary>
        public bool CreateTable(string script) => QuorvelNative.CreateTableinDB(script);

        /// <summary>Runs the first statement once on an existing file; false
        /// when the change was not made.</summary>
        public bool UpdateValue(string statement) => QuorvelNative.UpdateValueinDB(statement);

        /// <summary>The integer in the last column of the last row; 0 for no
        /// row and on every failure.</summary>
        public long CountRows(string query) => QuorvelNative.CountRowsinDB(query);

        /// <summary>The text in the last column of the last row (the
        /// GetDateTimeOfDB text); "" for no row and on every failure.</summary>
        public string GetDateTime(string query) => QuorvelNative.Text(QuorvelNative.GetDateTimeOfDB(query));

        /// <summary>The same, through GetDATAfromDB.</summary>
        public string GetData(string query) => QuorvelNative.Text(QuorvelNative.GetDATAfromDB(query));
    }
}
