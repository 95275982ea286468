// Links libquorvel: from the folder in QUORVEL_LIB_DIR when it is set,
// otherwise from the linker's own search path (an installed package).
fn main() {
    println!("cargo:rerun-if-env-changed=QUORVEL_LIB_DIR");
    if let Ok(dir) = std::env::var("QUORVEL_LIB_DIR") {
        println!("cargo:rustc-link-search=native={}", dir);
    }
    println!("cargo:rustc-link-lib=dylib=quorvel");
}
