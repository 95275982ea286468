# Makes Quorvel.<version>.nupkg: a zip with the .nuspec and
# [Content_Types].xml at its root, the C# binding compiled into
# lib/netstandard2.0/Quorvel.Net.dll (with its documentation and the dllmap
# mono reads beside it), Quorvel.dll and sqlite3.dll in
# runtimes/win-x64/native/, libquorvel.so.2 in runtimes/linux-x64/native/,
# LICENSE and README.md.  The managed assembly has a name of its own: a
# build that puts native assets beside the program (a RID-specific build,
# publish) would otherwise need two files at one path, and a .NET Framework
# host could take the loaded managed Quorvel.dll for the native one.  The
# package id stays Quorvel.  Run in script mode:
#
#   cmake -DVERSION=... -DDESCRIPTION=... -DSOURCE_DIR=<the project>
#         -DNATIVE_DIR=<folder of Quorvel.dll and sqlite3.dll>
#         -DLINUX_LIBRARY=<libquorvel.so.2> -DMCS=<mcs>
#         -DWORK_DIR=<scratch> -DOUTPUT=<the .nupkg> -P NuGetPackage.cmake
foreach(variable VERSION DESCRIPTION SOURCE_DIR NATIVE_DIR LINUX_LIBRARY MCS WORK_DIR OUTPUT)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "NuGetPackage.cmake: ${variable} is not set")
    endif()
endforeach()

set(stage "${WORK_DIR}/stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/lib/netstandard2.0" "${stage}/runtimes/win-x64/native" "${stage}/runtimes/linux-x64/native"
    "${stage}/_rels")

execute_process(
    COMMAND "${MCS}" -target:library -optimize+ -warnaserror -nowarn:1591 -nologo
        "-out:${stage}/lib/netstandard2.0/Quorvel.Net.dll"
        "-doc:${stage}/lib/netstandard2.0/Quorvel.Net.xml"
        "${SOURCE_DIR}/bindings/csharp/Quorvel.cs"
    RESULT_VARIABLE compiled)
if(NOT compiled EQUAL 0)
    message(FATAL_ERROR "mcs could not compile bindings/csharp/Quorvel.cs")
endif()

file(COPY "${NATIVE_DIR}/Quorvel.dll" "${NATIVE_DIR}/sqlite3.dll" DESTINATION "${stage}/runtimes/win-x64/native")
file(COPY_FILE "${LINUX_LIBRARY}" "${stage}/runtimes/linux-x64/native/libquorvel.so.2")
# mono on Linux maps the binding's "quorvel" to libquorvel.so.2 by the
# config file beside the assembly that declares the functions.
file(COPY_FILE "${SOURCE_DIR}/bindings/csharp/Quorvel.exe.config" "${stage}/lib/netstandard2.0/Quorvel.Net.dll.config")
file(COPY "${SOURCE_DIR}/LICENSE" "${SOURCE_DIR}/packaging/nuget/README.md" DESTINATION "${stage}")
set(PROJECT_VERSION "${VERSION}")
set(PROJECT_DESCRIPTION "${DESCRIPTION}")
configure_file("${SOURCE_DIR}/packaging/nuget/Quorvel.manifest.xml.in" "${stage}/Quorvel.nuspec" @ONLY)

# The Open Packaging Conventions parts a .nupkg carries: the content type of
# each extension, and the relationship naming the manifest.
file(WRITE "${stage}/[Content_Types].xml"
"<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">
  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" />
  <Default Extension=\"nuspec\" ContentType=\"application/octet\" />
  <Default Extension=\"dll\" ContentType=\"application/octet\" />
  <Default Extension=\"xml\" ContentType=\"application/octet\" />
  <Default Extension=\"md\" ContentType=\"application/octet\" />
  <Default Extension=\"config\" ContentType=\"application/octet\" />
  <Override PartName=\"/LICENSE\" ContentType=\"application/octet\" />
  <Override PartName=\"/runtimes/linux-x64/native/libquorvel.so.2\" ContentType=\"application/octet\" />
</Types>
")
file(WRITE "${stage}/_rels/.rels"
"<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">
  <Relationship Type=\"http://schemas.microsoft.com/packaging/2010/07/manifest\" Target=\"/Quorvel.nuspec\" Id=\"R0\" />
</Relationships>
")

file(REMOVE "${OUTPUT}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUTPUT}" --format=zip
        "[Content_Types].xml" _rels/.rels Quorvel.nuspec LICENSE README.md
        lib/netstandard2.0/Quorvel.Net.dll lib/netstandard2.0/Quorvel.Net.xml lib/netstandard2.0/Quorvel.Net.dll.config
        runtimes/win-x64/native/Quorvel.dll runtimes/win-x64/native/sqlite3.dll
        runtimes/linux-x64/native/libquorvel.so.2
    WORKING_DIRECTORY "${stage}"
    RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
    message(FATAL_ERROR "could not write ${OUTPUT}")
endif()
