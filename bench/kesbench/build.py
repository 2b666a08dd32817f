"""The builds and tools the benchmarks need: Debian's programs (installed when missing and
run as root), the native build with the benchmark programs, and the Windows client with the
small Windows programs that run beside it under Wine."""

import os
import shutil
import subprocess

from .common import REPO, BenchError, log

# Debian packages the benchmarks use beyond the build's own (all in scripts/setup).
TOOLS = {"nginx": "nginx-light", "curl": "curl", "wrk": "wrk", "gnuplot": "gnuplot-nox",
         "xvfb-run": "xvfb", "wine": "wine", "tar": "tar", "gzip": "gzip", "time": "time", "vde_switch": "vde2",
         "wirefilter": "vde2"}


def ensure_tools(names):
    missing = [n for n in names if shutil.which(n) is None]
    if not missing:
        return
    packages = sorted({TOOLS[n] for n in missing})
    if os.geteuid() != 0:
        raise BenchError(f"missing {', '.join(missing)}; install {' '.join(packages)} (scripts/setup)")
    log(f"installing {' '.join(packages)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *packages], env=env,
                   check=True, stdout=subprocess.DEVNULL)


def build_linux(build_dir):
    targets = ["kespatch", "kespatch-server", "kespack", "measure_sleep", "memcpy_bench", "install_bench",
               "load_client", "ui_turn", "kespatch-testkey", "verify_bench"]
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "--preset", "linux", "-B", build_dir], cwd=REPO, check=True,
                       stdout=subprocess.DEVNULL)
    log(f"building {', '.join(targets)} in {build_dir}")
    subprocess.run(["cmake", "--build", build_dir, "-j8", "--target", *targets], cwd=REPO, check=True,
                   stdout=subprocess.DEVNULL)
    return {t: os.path.join(build_dir, "bin", t) for t in targets}


def build_windows(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "--preset", "windows", "-B", build_dir], cwd=REPO, check=True,
                       stdout=subprocess.DEVNULL)
    log(f"building kespatch.exe and kespatch-testkey.exe in {build_dir}")
    subprocess.run(["cmake", "--build", build_dir, "-j8", "--target", "kespatch", "kespatch-testkey"], cwd=REPO,
                   check=True, stdout=subprocess.DEVNULL)
    bench_dir = os.path.join(build_dir, "bench")
    os.makedirs(bench_dir, exist_ok=True)
    cxx = "x86_64-w64-mingw32-g++-posix"
    # The port layer's file calls for the small programs that make them as the client does.
    subprocess.run(["cmake", "--build", build_dir, "-j8", "--target", "kes_port"], cwd=REPO, check=True,
                   stdout=subprocess.DEVNULL)
    port_lib = os.path.join(build_dir, "src", "port", "libkes_port.a")
    sleep_exe = os.path.join(bench_dir, "measure_sleep.exe")
    subprocess.run([cxx, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-I", os.path.join(REPO, "src"),
                    os.path.join(REPO, "bench", "measure_sleep.cpp"), os.path.join(REPO, "src", "port", "clock_win32.cpp"),
                    port_lib, "-lwinmm", "-o", sleep_exe], check=True)
    turn_exe = os.path.join(bench_dir, "wine_turn.exe")
    subprocess.run([cxx, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-I", os.path.join(REPO, "src"),
                    os.path.join(REPO, "bench", "wine_turn.cpp"), "-lcomctl32", "-lwinmm", "-luser32", "-lgdi32",
                    "-o", turn_exe], check=True)
    # The client's SHA-256 and signature check as kespatch.exe has them.
    verify_exe = os.path.join(bench_dir, "verify_bench.exe")
    subprocess.run([cxx, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-DWIN32_LEAN_AND_MEAN",
                    "-DNOMINMAX", "-I", os.path.join(REPO, "src"), os.path.join(REPO, "bench", "verify_bench.cpp"),
                    os.path.join(REPO, "src", "port", "signature_win32.cpp"),
                    os.path.join(REPO, "src", "port", "sha256_x86.cpp"), "-lbcrypt", "-o", verify_exe], check=True)
    floor_exe = os.path.join(bench_dir, "file_floor.exe")
    subprocess.run([cxx, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-DNOMINMAX", "-I",
                    os.path.join(REPO, "src"), os.path.join(REPO, "bench", "file_floor.cpp"),
                    port_lib, "-lws2_32", "-lwinmm", "-o", floor_exe],
                   check=True)
    # The client starts kesexe.exe at the end; under Wine that must be a Windows program.
    stand_in = os.path.join(bench_dir, "kesexe.exe")
    source = os.path.join(bench_dir, "kesexe_stand_in.c")
    with open(source, "w") as f:
        f.write("int main(void) { return 0; }\n")
    subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-static", source, "-o", stand_in], check=True)
    return {"kespatch.exe": os.path.join(build_dir, "bin", "kespatch.exe"),
            "kespatch-testkey.exe": os.path.join(build_dir, "bin", "kespatch-testkey.exe"), "measure_sleep.exe": sleep_exe,
            "wine_turn.exe": turn_exe, "verify_bench.exe": verify_exe, "file_floor.exe": floor_exe,
            "kesexe.exe": stand_in, "prefix": os.path.join(build_dir, "wineprefix")}


def build_client_for(preset, build_dir, host):
    """The client of preset alone, built to connect to host (the far end of an emulated
    link); its path."""
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "--preset", preset, "-B", build_dir, f"-DKESPATCH_SERVER_HOST={host}"], cwd=REPO,
                       check=True, stdout=subprocess.DEVNULL)
    name = "kespatch.exe" if preset == "windows" else "kespatch"
    log(f"building {name} for {host} in {build_dir}")
    subprocess.run(["cmake", "--build", build_dir, "-j8", "--target", "kespatch"], cwd=REPO, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bin", name)


def build_linux_client(build_dir, host):
    return {"kespatch": build_client_for("linux", build_dir, host)}


def build_windows_client(build_dir, host):
    return build_client_for("windows", build_dir, host)
