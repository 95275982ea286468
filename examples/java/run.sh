#!/usr/bin/env bash
# Compiles the Java example against Debian's JNA and runs it.
source "$(dirname "$0")/../common.sh"
need javac default-jdk-headless
need java default-jdk-headless
jna=/usr/share/java/jna.jar
[ -f "$jna" ] || skip "$jna not found (Debian package libjna-java)"
# The source is UTF-8 whatever the locale says.
javac -encoding UTF-8 -Xlint:all -Werror -cp "$jna" -d "$work/classes" "$here/Notes.java"
run_example java -cp "$work/classes:$jna" Notes
