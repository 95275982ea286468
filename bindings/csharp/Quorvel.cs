// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the Quorvel developers
//
// C# binding for the Quorvel library.  Add this file to a C# project.
//
// QuorvelNative holds the functions exactly as the C header declares
// them; QuorvelDatabase wraps them in a small class that takes and returns
// strings.  The binding loads the library itself before its first call,
// from the first of these that holds one (QuorvelNative.Load):
//   the file QUORVEL_LIBRARY names, when it is set (then the only place);
//   the NuGet package's native folder beside the binding's lib/ folder
//   (runtimes/win-x64/native/Quorvel.dll, runtimes/linux-x64/native/
//   libquorvel.so.2); the binding's own folder; the program's folder and
//   its runtimes/<rid>/native; the system's loader (Quorvel.dll beside the
//   program or on the DLL search path; libquorvel.so.2 or libquorvel.so, as
//   from libquorvel2 or libquorvel-dev, on the loader's path).
// The functions are declared under the name "quorvel", and find the loaded
// library by it: Windows by the DLL's name; .NET (Core 3 and later) through
// the resolver the binding sets; mono on Linux through its dllmap, which
// maps the name to libquorvel.so.2 (Quorvel.exe.config in this folder shows
// it for a program compiled with this file; the NuGet package carries it
// beside its assembly, Quorvel.Net.dll, as Quorvel.Net.dll.config).
// When no place holds one, QuorvelDatabase throws DllNotFoundException
// naming every place tried.  mono binds a function to its library when it
// compiles the method that calls it: QuorvelDatabase loads the library
// before any of its methods is compiled, and code that calls QuorvelNative's
// functions itself calls QuorvelNative.Load() first, in an earlier method.
// Threads: objects may be used from any thread, with no lock of the host's.
// QuorvelNative.Text copies a returned text on the calling thread right
// after the call, and the library keeps each thread's texts and last error
// apart.  Each object puts its location (name and folder, in one call of
// QuorvelSetThreadLocation) in force on the calling OS thread only, and
// only when that thread's location, as the binding last set it there,
// differs: objects on different files run side by side, no object waits
// for another object's call, and an object's Path and LastError never
// wait.  The process's location (QuorvelNative.SetDBPath and SetCustomPath)
// is left alone, so code that calls QuorvelNative itself beside the objects
// needs no lock; it leaves QuorvelSetThreadLocation alone on a thread where
// objects run, though, since an object would not notice a location set
// there from outside.  The binding needs a library with
// QuorvelSetThreadLocation: with an older one the constructor throws
// NotSupportedException.  (The lock that was held across every call,
// QuorvelDatabase.SyncRoot, and the location gate that followed it are
// gone.)
// Values: UpdateValue, CountRows, GetDateTime and GetData take values after
// the SQL, bound to its parameters by position and never spliced into it;
// the library keeps them for the calling thread's next data call, and the
// binding sets them and makes that call on one thread, right after it puts
// the location in force there.  A string is a text, a bool or an integer a
// 64-bit integer, a double or a float a real, null or DBNull NULL, and a
// byte[] a blob (every byte, NUL included; an empty array is an empty blob).
// The text functions return a column's bytes up to its first NUL, so a blob
// is read back whole with SQL's hex(): SELECT hex(data) FROM files.
// QuorvelDatabase.SetBusyTimeout limits a call's wait for a busy file,
// QuorvelDatabase.Interrupt stops every call in progress, and
// QuorvelDatabase.SetKeepOpen keeps each thread's connection between calls.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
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

        // ---- Finding the library (see the top of this file) ---------------

        static readonly bool onWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        // The library loaded, or null when no place held one, and then why.
        static readonly string loadedFile;
        static readonly IntPtr loadedHandle;
        static readonly string loadFailure;

        static QuorvelNative()
        {
            var tried = new List<string>();
            foreach (string candidate in Candidates())
            {
                bool isPath = candidate.IndexOf('/') >= 0 || candidate.IndexOf(System.IO.Path.DirectorySeparatorChar) >= 0;
                if (isPath && !File.Exists(candidate))
                {
                    tried.Add(candidate + " (no such file)");
                    continue;
                }
                string error;
                IntPtr handle = LoadFile(candidate, isPath, out error);
                if (handle != IntPtr.Zero)
                {
                    loadedFile = candidate;
                    loadedHandle = handle;
                    OfferToTheRuntime();
                    return;
                }
                tried.Add(candidate + " (" + error + ")");
            }
            loadFailure = "cannot load the Quorvel library; tried: " + string.Join("; ", tried.ToArray())
                + ". Set QUORVEL_LIBRARY to the library's path.";
        }

        // Runs the static constructor above, which loads the library; never throws.
        internal static void TryLoad()
        {
        }

        /// <summary>The library file the binding loaded (see the top of
        /// Quorvel.cs for the places, in order).  Throws
        /// DllNotFoundException naming every place tried when none holds
        /// one.</summary>
        public static string Load()
        {
            if (loadedFile == null)
            {
                throw new DllNotFoundException(loadFailure);
            }
            return loadedFile;
        }

        // The binding's own message for a library the runtime could not
        // find either (a mapping of the host's own may have found one).
        internal static Exception NotFound(DllNotFoundException runtimes) =>
            loadFailure == null ? (Exception)runtimes : new DllNotFoundException(loadFailure, runtimes);

        static IEnumerable<string> Candidates()
        {
            string setting = Environment.GetEnvironmentVariable("QUORVEL_LIBRARY");
            if (!string.IsNullOrEmpty(setting))
            {
                yield return setting;
                yield break;
            }
            string fileName = onWindows ? "Quorvel.dll" : "libquorvel.so.2";
            string nativeFolder = System.IO.Path.Combine("runtimes", onWindows ? "win-x64" : "linux-x64", "native");
            string bindingFolder = System.IO.Path.GetDirectoryName(typeof(QuorvelNative).Assembly.Location);
            string programFolder = AppDomain.CurrentDomain.BaseDirectory;
            var folders = new List<string>();
            if (!string.IsNullOrEmpty(bindingFolder))
            {
                // The package's layout: lib/<framework>/ beside runtimes/.
                folders.Add(System.IO.Path.GetFullPath(System.IO.Path.Combine(bindingFolder, "..", "..", nativeFolder)));
                folders.Add(bindingFolder);
            }
            if (!string.IsNullOrEmpty(programFolder))
            {
                folders.Add(System.IO.Path.GetFullPath(programFolder));
                folders.Add(System.IO.Path.Combine(System.IO.Path.GetFullPath(programFolder), nativeFolder));
            }
            var seen = new HashSet<string>();
            foreach (string folder in folders)
            {
                string file = System.IO.Path.Combine(folder.TrimEnd(System.IO.Path.DirectorySeparatorChar), fileName);
                if (seen.Add(file))
                {
                    yield return file;
                }
            }
            yield return fileName;
            if (!onWindows)
            {
                yield return "libquorvel.so";
            }
        }

        // Loads FILE (a path, or a name for the system's loader): its handle,
        // or zero with the system's reason.
        static IntPtr LoadFile(string file, bool isPath, out string error)
        {
            error = null;
            try
            {
                if (onWindows)
                {
                    // A full path with LOAD_WITH_ALTERED_SEARCH_PATH; a name in the
                    // safe default folders only (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS:
                    // the program's, the system's, AddDllDirectory's), never the
                    // current folder or PATH.
                    const uint alteredSearchPath = 0x8;
                    const uint defaultFolders = 0x1000;
                    IntPtr module = isPath ? LoadLibraryExW(file.Replace('/', '\\'), IntPtr.Zero, alteredSearchPath)
                                           : LoadLibraryExW(file, IntPtr.Zero, defaultFolders);
                    if (module == IntPtr.Zero)
                    {
                        error = new System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error()).Message;
                    }
                    return module;
                }
                const int now = 2;  // RTLD_NOW
                IntPtr library = dlopen(file, now);
                if (library == IntPtr.Zero)
                {
                    IntPtr reason = dlerror();
                    error = reason == IntPtr.Zero ? "not loaded" : Marshal.PtrToStringAnsi(reason);
                }
                return library;
            }
            catch (Exception failure)
            {
                error = failure.Message;
                return IntPtr.Zero;
            }
        }

        // .NET Core 3 and later: the declarations' name "quorvel" resolves to
        // the library loaded.  Elsewhere (mono, .NET Framework) there is no
        // NativeLibrary, and the name finds it by itself (see the top).
        static void OfferToTheRuntime()
        {
            try
            {
                Type nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary");
                Type resolverType = Type.GetType("System.Runtime.InteropServices.DllImportResolver");
                if (nativeLibrary == null || resolverType == null)
                {
                    return;
                }
                MethodInfo setResolver = nativeLibrary.GetMethod("SetDllImportResolver",
                    new[] { typeof(Assembly), resolverType });
                MethodInfo resolve = typeof(QuorvelNative).GetMethod(nameof(Resolve),
                    BindingFlags.NonPublic | BindingFlags.Static);
                setResolver?.Invoke(null, new object[] {
                    typeof(QuorvelNative).Assembly, Delegate.CreateDelegate(resolverType, resolve) });
            }
            catch (Exception)
            {
                // A resolver the host set already: the runtime's own search stays.
            }
        }

        static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath) =>
            name == Library ? loadedHandle : IntPtr.Zero;

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryExW(string file, IntPtr reserved, uint flags);

        [DllImport("libdl.so.2")]
        static extern IntPtr dlopen(string file, int mode);

        [DllImport("libdl.so.2")]
        static extern IntPtr dlerror();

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

        /// <summary>A text value (UTF-8, copied at once) for parameter
        /// INDEX (1-based) of the calling thread's next data call; false for
        /// an index below 1 or a null text (QuorvelBindNull is NULL), with
        /// the reason.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool QuorvelBindText(int index, [MarshalAs(UnmanagedType.LPUTF8Str)] string value);

        // The same with the text already UTF-8 and NUL-ended: QuorvelDatabase
        // encodes its texts, and refuses the ones that cannot be, before it
        // binds anything.
        [DllImport(Library, EntryPoint = "QuorvelBindText", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        internal static extern bool QuorvelBindUtf8(int index, byte[] value);

        /// <summary>A 64-bit integer value for parameter INDEX.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool QuorvelBindInteger(int index, long value);

        /// <summary>A floating-point value for parameter INDEX.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool QuorvelBindReal(int index, double value);

        /// <summary>A blob value for parameter INDEX: SIZE bytes of DATA,
        /// copied at once, NUL bytes included.  SIZE 0 is an empty blob (DATA
        /// may then be null); false for a negative SIZE, a null DATA with SIZE
        /// above 0 or an index below 1, with the reason.  Older libraries lack
        /// it: calling it then throws EntryPointNotFoundException.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool QuorvelBindBlob(int index, byte[] data, long size);

        /// <summary>A NULL value for parameter INDEX.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool QuorvelBindNull(int index);

        /// <summary>Forgets every value the calling thread has set.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void QuorvelClearBindings();

        /// <summary>The longest a data call of the process may wait for a
        /// busy file, in milliseconds (0: no limit); false for a negative
        /// limit, with the reason.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool QuorvelSetBusyTimeout(long milliseconds);

        /// <summary>Stops every data call in progress in the process.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void QuorvelInterrupt();

        /// <summary>Keeps each thread's connection open between its calls
        /// for up to IDLEMILLISECONDS of idle time (0: open and close the
        /// file on every call); false for a negative value, with the
        /// reason.  An older library lacks it: calling it then throws
        /// EntryPointNotFoundException.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool QuorvelSetKeepOpen(long idleMilliseconds);

        /// <summary>The rows the calling thread's latest data call inserted,
        /// updated or deleted: UpdateValueinDB's statement, or
        /// CreateTableinDB's statements added up; 0 after a query or a
        /// failure.  An older library lacks it: calling it then throws
        /// EntryPointNotFoundException.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern long QuorvelChanges();

        /// <summary>The rowid of the last row the calling thread's latest
        /// data call inserted; 0 when it inserted none, failed or was a
        /// query.  Missing from an older library, as QuorvelChanges.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern long QuorvelLastInsertRowid();

        /// <summary>The calling thread's own location from now on: FOLDER +
        /// separator + NAME (FOLDER null: NAME in the default folder, created
        /// when missing; both null: the process's location again).  False for
        /// an empty or separator-holding NAME, an empty FOLDER, or a FOLDER
        /// with no NAME, with the reason, and the thread's location stays.
        /// </summary>
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.U1)]
        public static extern bool QuorvelSetThreadLocation([MarshalAs(UnmanagedType.LPUTF8Str)] string folder,
                                                           [MarshalAs(UnmanagedType.LPUTF8Str)] string name);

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

    /// <summary>Where a QuorvelDatabase object keeps its file: a name and a
    /// folder (null: the default folder).</summary>
    sealed class Location : IEquatable<Location>
    {
        public readonly string FileName;
        public readonly string Folder;

        public Location(string fileName, string folder)
        {
            FileName = fileName;
            Folder = folder;
        }

        public bool Equals(Location other) =>
            other != null && string.Equals(FileName, other.FileName, StringComparison.Ordinal)
            && string.Equals(Folder, other.Folder, StringComparison.Ordinal);

        public override bool Equals(object other) => Equals(other as Location);

        public override int GetHashCode() => FileName.GetHashCode() ^ (Folder?.GetHashCode() ?? 0);
    }

    /// <summary>A database file of the library's, as a class.  Each object
    /// keeps its own location (a file name and a folder), so objects on
    /// different files never write to each other's file, from one thread or
    /// from several.  Before each call the object puts its location in
    /// force on the calling thread only, when that thread's differs, so
    /// objects on any files run side by side, and none waits for another's
    /// call (one may wait on a busy file for as long as another process
    /// holds it).  Path and LastError never wait.
    ///
    /// Values: UpdateValue, CountRows, GetDateTime and GetData take values
    /// after the SQL, bound to its parameters by position (the first to
    /// parameter 1; ?NNN is parameter NNN, a ?, :name, @name or $name takes
    /// the next number), never spliced into the text.  A string is bound as
    /// a text (UTF-8); a long, an int (or a short, a byte, an sbyte, a
    /// ushort, a uint) and a bool (1 or 0) as a 64-bit integer; a double or
    /// a float as a real; null and DBNull.Value as NULL.  Any other type, a
    /// string holding a NUL or a lone surrogate, throws ArgumentException
    /// before anything is bound, so nothing runs.  With values, values and
    /// parameters must match exactly: a missing or an extra value gives the
    /// failure value, with the reason in LastError ("UpdateValueinDB: no
    /// value for parameter 2 (:body)"), and nothing runs.  The library keeps
    /// values for the calling thread's next data call; the binding sets them
    /// and makes that call on one thread, and forgets them
    /// when the call is not reached, so threads never see each other's
    /// values and none is left for a later call.  CreateTable takes none: a
    /// script has no parameters.  Note that UpdateValue(sql, null) is one
    /// NULL value (C# hands the method a null array, read as one null).
    /// </summary>
    public sealed class QuorvelDatabase
    {
        // Whether the library has QuorvelLastError: 0 not tried yet, 1 yes,
        // 2 no.  Threads that try at once find the same answer.
        static volatile int lastErrorExport;
        // The same for QuorvelChanges and QuorvelLastInsertRowid.
        static volatile int changesExport;

        static readonly Func<bool>[] noValues = new Func<bool>[0];

        // Texts go in as UTF-8; a string that is not valid UTF-16 throws.
        static readonly UTF8Encoding strictUtf8 = new UTF8Encoding(false, true);

        // The location the binding last put in force on this OS thread (the
        // library keeps one per thread and forgets it when the thread ends);
        // null when not known: nothing set yet, or a set that failed.
        [ThreadStatic]
        static Location inForce;

        readonly Location location;
        readonly string path;
        readonly ThreadLocal<string> lastError = new ThreadLocal<string>();
        // What this object's last data call on each thread changed: the rows
        // and the rowid of the last row it inserted.
        readonly ThreadLocal<long?> changes = new ThreadLocal<long?>();
        readonly ThreadLocal<long?> lastInsertRowid = new ThreadLocal<long?>();

        // The library loaded before any method of this class is compiled
        // (see the top of this file); a failure shows at the first call.
        static QuorvelDatabase()
        {
            QuorvelNative.TryLoad();
        }

        /// <summary>Names the database file in the default folder, which is
        /// created when missing.  The name may hold a relative folder, as
        /// SetDBPath's may ("sub/notes.db": in the folder sub, which is not
        /// created); so may the name given with a folder of the host's
        /// own.</summary>
        public QuorvelDatabase(string fileName) : this(fileName, null, false)
        {
        }

        /// <summary>Names the database file in a folder of the host's own,
        /// used as given: it is not created, and a call fails with the reason
        /// while it is missing.</summary>
        public QuorvelDatabase(string fileName, string folder)
            : this(fileName, folder ?? throw new ArgumentNullException(nameof(folder)), true)
        {
        }

        // Throws InvalidOperationException with the library's reason when it
        // refuses the location (an empty name, an empty folder),
        // ArgumentException for a name that ends with a separator,
        // NotSupportedException with a library that has no
        // QuorvelSetThreadLocation.
        QuorvelDatabase(string fileName, string folder, bool custom)
        {
            bool applied;
            try
            {
                location = Resolve(fileName ?? throw new ArgumentNullException(nameof(fileName)), folder);
                applied = Apply();
            }
            catch (DllNotFoundException runtimes)
            {
                throw QuorvelNative.NotFound(runtimes);
            }
            catch (EntryPointNotFoundException missing)
            {
                throw new NotSupportedException("this Quorvel library has no QuorvelSetThreadLocation (an older "
                    + "library): the binding needs a location per thread", missing);
            }
            Record();
            if (!applied)
            {
                string reason = LastError;
                throw new InvalidOperationException(
                    "the Quorvel library did not take the " + (custom ? "location" : "file name")
                    + (string.IsNullOrEmpty(reason) ? "" : ": " + reason));
            }
            // Read once here, on the thread that has just set it, so that
            // Path never has to set anything.
            path = QuorvelNative.Text(QuorvelNative.GetDBPath());
        }

        /// <summary>Why this object's last call on the calling thread
        /// failed: one line naming the library function and the reason
        /// ("UpdateValueinDB: no such table: t"), or "" when it succeeded.
        /// Each thread sees its own calls only.  null before this thread's
        /// first call on this object, and when the library has no
        /// QuorvelLastError (an older library).  Never waits.</summary>
        public string LastError => lastError.Value;

        /// <summary>The rows this object's last data call on the calling
        /// thread inserted, updated or deleted (QuorvelChanges): UpdateValue's
        /// statement, or CreateTable's statements added up; 0 after a query,
        /// a failure, or a statement that is no INSERT, UPDATE or DELETE (an
        /// UPDATE whose WHERE matched no row is true with 0).  null before
        /// this thread's first data call on this object, and when the library
        /// has no QuorvelChanges (an older library).  Never waits.</summary>
        public long? Changes => changes.Value;

        /// <summary>The rowid of the last row this object's last data call
        /// on the calling thread inserted (QuorvelLastInsertRowid); 0 when it
        /// inserted none, failed or was a query; null as for Changes.</summary>
        public long? LastInsertRowid => lastInsertRowid.Value;

        /// <summary>The path of this object's file: folder + separator +
        /// name, as the library gave it when the object was made.  Never
        /// waits.</summary>
        public string Path => path;

        /// <summary>Runs every statement of the script, creating the file
        /// when missing; false when a statement fails.  It takes no values: a
        /// script has no parameters.</summary>
        public bool CreateTable(string script) => Call(() => QuorvelNative.CreateTableinDB(script), false, noValues);

        /// <summary>Runs the one statement once on an existing file, with
        /// VALUES bound to its parameters by position; true with Changes and
        /// LastInsertRowid telling what it did; false when the change was not
        /// made (the values do not match its parameters, or the text holds a
        /// second statement: CreateTable runs scripts).
        /// A value is a string (text), a bool or an integer (64-bit integer),
        /// a double or a float (real), null or DBNull (NULL), or a byte[]
        /// (blob, every byte; read it back with SQL's hex()); any other
        /// type throws ArgumentException before anything is bound.
        /// </summary>
        public bool UpdateValue(string statement, params object[] values) =>
            Call(() => QuorvelNative.UpdateValueinDB(statement), false, Prepare(values));

        /// <summary>The integer in the last column of the last row, with
        /// VALUES bound to the query's parameters; 0 for no row and on every
        /// failure.</summary>
        public long CountRows(string query, params object[] values) =>
            Call(() => QuorvelNative.CountRowsinDB(query), 0L, Prepare(values));

        /// <summary>The text in the last column of the last row (the
        /// GetDateTimeOfDB text), with VALUES bound to the query's
        /// parameters; "" for no row and on every failure.</summary>
        public string GetDateTime(string query, params object[] values) =>
            Call(() => QuorvelNative.Text(QuorvelNative.GetDateTimeOfDB(query)), "", Prepare(values));

        /// <summary>The same, through GetDATAfromDB.  A whole table comes
        /// back as one JSON text: SELECT json_group_array(json_object('id',
        /// id, 'body', body)) FROM (SELECT id, body FROM notes ORDER BY id).
        /// </summary>
        public string GetData(string query, params object[] values) =>
            Call(() => QuorvelNative.Text(QuorvelNative.GetDATAfromDB(query)), "", Prepare(values));

        /// <summary>The longest any data call of the process (every
        /// object's) may wait for a file another connection holds busy, in
        /// milliseconds; 0, the default, waits without limit.  A call that
        /// reaches it gives its failure value, having changed nothing, with
        /// LastError "...: database is busy: waited N ms".  A negative limit
        /// throws ArgumentOutOfRangeException with the library's reason, and
        /// the limit in force stays.  It never waits for a call.</summary>
        public static void SetBusyTimeout(long milliseconds)
        {
            bool set;
            try
            {
                set = QuorvelNative.QuorvelSetBusyTimeout(milliseconds);
            }
            catch (DllNotFoundException runtimes)
            {
                throw QuorvelNative.NotFound(runtimes);
            }
            if (!set)
            {
                throw new ArgumentOutOfRangeException(nameof(milliseconds), milliseconds,
                    QuorvelNative.Text(QuorvelNative.QuorvelLastError()));
            }
        }

        /// <summary>Keeps each thread's connection open between its calls,
        /// for the whole process: 0, the default, opens and closes the file
        /// on every call; more, and a call leaves its connection (and its
        /// compiled statements) open for the same thread's next call on the
        /// same file, for up to that idle time in milliseconds, used only
        /// while the path still names that file.  Results, reasons and
        /// waits stay the same; the file stays open for up to the idle time
        /// after a call.  For a host that calls often, a large schema, or
        /// WAL mode (whose every close checkpoints).  A negative value
        /// throws ArgumentOutOfRangeException with the library's reason,
        /// and the setting in force stays; a library without
        /// QuorvelSetKeepOpen (an older one) throws
        /// NotSupportedException.</summary>
        public static void SetKeepOpen(long idleMilliseconds)
        {
            bool set;
            try
            {
                set = QuorvelNative.QuorvelSetKeepOpen(idleMilliseconds);
            }
            catch (DllNotFoundException runtimes)
            {
                throw QuorvelNative.NotFound(runtimes);
            }
            catch (EntryPointNotFoundException missing)
            {
                throw new NotSupportedException("this Quorvel library has no QuorvelSetKeepOpen (an older library)",
                    missing);
            }
            if (!set)
            {
                throw new ArgumentOutOfRangeException(nameof(idleMilliseconds), idleMilliseconds,
                    QuorvelNative.Text(QuorvelNative.QuorvelLastError()));
            }
        }

        /// <summary>Stops every data call in progress in the process, of any
        /// object on any thread, as soon as it can: a running statement, a
        /// wait for a busy file, a script before its next statement.  Each
        /// gives its failure value with LastError "...: interrupted" (a
        /// script's open transaction is rolled back); calls started
        /// afterwards run normally.  It never waits for a call.  A host calls it before it exits when a foreground thread
        /// may be inside a call (an endless query, a wait on a file another
        /// process holds): the runtime waits for foreground threads at the
        /// end of Main, and mono's Environment.Exit too.</summary>
        public static void Interrupt()
        {
            try
            {
                QuorvelNative.QuorvelInterrupt();
            }
            catch (DllNotFoundException runtimes)
            {
                throw QuorvelNative.NotFound(runtimes);
            }
        }

        // The values for parameters 1, 2, ..., each checked and converted
        // now, before anything is set, so that a value refused here leaves nothing
        // bound; each binder sets its value on the thread that runs it.
        static Func<bool>[] Prepare(object[] values)
        {
            if (values == null)
            {
                values = new object[] { null };
            }
            var binders = new Func<bool>[values.Length];
            for (int i = 0; i < values.Length; ++i)
            {
                int index = i + 1;
                object value = values[i];
                if (value == null || value is DBNull)
                {
                    binders[i] = () => QuorvelNative.QuorvelBindNull(index);
                }
                else if (value is string text)
                {
                    if (text.IndexOf('\0') >= 0)
                    {
                        throw new ArgumentException("value " + index + " holds a NUL character, where the library would end the text", nameof(values));
                    }
                    byte[] utf8;
                    try
                    {
                        utf8 = strictUtf8.GetBytes(text + "\0");
                    }
                    catch (EncoderFallbackException invalid)
                    {
                        throw new ArgumentException("value " + index + " is no valid text (a lone surrogate)", nameof(values), invalid);
                    }
                    binders[i] = () => QuorvelNative.QuorvelBindUtf8(index, utf8);
                }
                else if (value is bool flag)
                {
                    binders[i] = () => QuorvelNative.QuorvelBindInteger(index, flag ? 1 : 0);
                }
                else if (value is long || value is int || value is short || value is sbyte
                         || value is byte || value is ushort || value is uint)
                {
                    long integer = Convert.ToInt64(value);
                    binders[i] = () => QuorvelNative.QuorvelBindInteger(index, integer);
                }
                else if (value is double || value is float)
                {
                    double real = Convert.ToDouble(value);
                    binders[i] = () => QuorvelNative.QuorvelBindReal(index, real);
                }
                else if (value is byte[] blob)
                {
                    // The library copies the bytes at once; an empty array
                    // goes with size 0, which it takes as an empty blob
                    // whatever pointer the marshaller passes.
                    binders[i] = () => QuorvelNative.QuorvelBindBlob(index, blob, blob.LongLength);
                }
                else
                {
                    throw new ArgumentException("value " + index + " is a " + value.GetType()
                        + ": a value is a string, a long, an int, a double, a bool, a byte[] or null", nameof(values));
                }
            }
            return binders;
        }

        // The call with this object's location in force and BINDERS' values
        // set for it, on this thread; its text copied and its error message
        // read on this thread right after it.  FAILURE when the location
        // could not be set or the library refused a value (the call is not
        // made then).
        T Call<T>(Func<T> call, T failure, Func<bool>[] binders)
        {
            // A call not reached has changed nothing.
            changes.Value = lastInsertRowid.Value = changesExport == 2 ? (long?)null : 0;
            if (!location.Equals(inForce) && !Apply())
            {
                Record();
                return failure;
            }
            T result;
            if (binders.Length == 0)
            {
                result = call();
            }
            else
            {
                try
                {
                    foreach (Func<bool> bind in binders)
                    {
                        if (!bind())
                        {
                            Record();   // the refusal's reason, before the clearing replaces it
                            QuorvelNative.QuorvelClearBindings();
                            return failure;
                        }
                    }
                    // The call binds the values and forgets them, whatever
                    // it gives.
                    result = call();
                }
                catch
                {
                    // Not reached, or not known to have been (the SQL
                    // refused by the marshaller, a thread abort): the
                    // values must not go with this thread's next call.
                    QuorvelNative.QuorvelClearBindings();
                    throw;
                }
            }
            RecordChanges();
            Record();
            return result;
        }

        // The separators a name may hold between its folders, as the library
        // reads them.
        static readonly char[] separators =
            System.IO.Path.DirectorySeparatorChar == '\\' ? new[] { '\\', '/' } : new[] { '/' };

        // The location of FILENAME, which may hold a relative folder as
        // SetDBPath's may: that folder goes below FOLDER (null: the default
        // folder, as the library looks it up and creates it, read as the path
        // of the file name alone in it), joined as the library joins them.
        static Location Resolve(string fileName, string folder)
        {
            int cut = fileName.LastIndexOfAny(separators);
            if (cut < 0)
            {
                return new Location(fileName, folder);
            }
            string file = fileName.Substring(cut + 1);
            if (file.Length == 0)
            {
                throw new ArgumentException("the name ends with a separator: it names no file", nameof(fileName));
            }
            if (folder == null)
            {
                inForce = null;
                if (!QuorvelNative.QuorvelSetThreadLocation(null, file))
                {
                    return new Location(file, null);   // refused again by Apply, with the library's reason
                }
                string found = QuorvelNative.Text(QuorvelNative.GetDBPath());
                folder = found.Substring(0, found.Length - file.Length - 1);
            }
            return new Location(file, folder + System.IO.Path.DirectorySeparatorChar + fileName.Substring(0, cut));
        }

        // Keeps what the data call just made changed, read on its thread
        // before anything else runs there.
        void RecordChanges()
        {
            if (changesExport == 2)
            {
                return;
            }
            try
            {
                changes.Value = QuorvelNative.QuorvelChanges();
                lastInsertRowid.Value = QuorvelNative.QuorvelLastInsertRowid();
                changesExport = 1;
            }
            catch (EntryPointNotFoundException)
            {
                changesExport = 2;
                changes.Value = lastInsertRowid.Value = null;
            }
        }

        // Puts this object's location in force on the calling thread, in one
        // call, and records it as this thread's.  The record is cleared first,
        // so that a set that failed or threw leaves it unknown.
        bool Apply()
        {
            inForce = null;
            if (!QuorvelNative.QuorvelSetThreadLocation(location.Folder, location.FileName))
            {
                return false;
            }
            inForce = location;
            return true;
        }

        // Keeps the reason for the call just made, read on the same thread:
        // the library keeps it for that thread until the thread's next call.
        void Record()
        {
            string reason = null;
            if (lastErrorExport != 2)
            {
                try
                {
                    reason = QuorvelNative.Text(QuorvelNative.QuorvelLastError());
                    lastErrorExport = 1;
                }
                catch (EntryPointNotFoundException)
                {
                    lastErrorExport = 2;
                }
            }
            lastError.Value = reason;
        }
    }
}
