#!/usr/bin/env bash
# Builds the C# example with Mono's compiler and the binding of
# bindings/csharp and runs it under mono; then the same sources with .NET,
# when a dotnet command is here (.NET is not in Debian).
source "$(dirname "$0")/../common.sh"
need mcs mono-mcs
need mono mono-runtime
binding="$here/../../bindings/csharp/Quorvel.cs"

# The binding imports "quorvel": the runtime opens libquorvel.so.
mkdir -p "$work/lib"
ln -sf "$library" "$work/lib/libquorvel.so"
export LD_LIBRARY_PATH="$work/lib:$LD_LIBRARY_PATH"

echo "== mono"
mcs -warnaserror -out:"$work/Notes.exe" "$here/Notes.cs" "$binding"
run_example mono "$work/Notes.exe"

echo "== .NET"
if ! command -v dotnet >/dev/null 2>&1; then
    echo "skipped the .NET run: no dotnet command here (.NET is not packaged by Debian)"
    exit 0
fi
export DOTNET_CLI_HOME="$work/dotnet-home" DOTNET_NOLOGO=1 DOTNET_CLI_TELEMETRY_OPTOUT=1
framework="net$(dotnet --version | cut -d. -f1).0"
mkdir -p "$work/dotnet"
cat > "$work/dotnet/Notes.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <TargetFramework>$framework</TargetFramework>
    <EnableDefaultCompileItems>false</EnableDefaultCompileItems>
    <ImplicitUsings>disable</ImplicitUsings>
    <Nullable>disable</Nullable>
  </PropertyGroup>
  <ItemGroup>
    <Compile Include="$here/Notes.cs" />
    <Compile Include="$binding" />
  </ItemGroup>
</Project>
PROJECT
dotnet build --nologo -c Release -o "$work/dotnet/out" "$work/dotnet/Notes.csproj"
run_example dotnet "$work/dotnet/out/Notes.dll"
