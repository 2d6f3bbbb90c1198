"""CHOLMOD through corvane from the wheel (its own OpenBLAS, SuiteSparse and
METIS) against the development build on the system's libraries: the suite's
lap2d and lap3d matrices, each timed by suite_worker.py in a process of its
own, the two builds alternated round by round so that a busy machine weighs
on both alike.

    python bench/wheel_vs_system.py --wheel-python build/wheel/venv-highest/bin/python \\
        [--system-python .venv/bin/python] [--rounds 3] [--matrices lap2d_316 ...] [--out FILE]

Needs the matrices of suite_matrices.py (written into a temporary folder)
and a venv with the wheel installed (scripts/wheel_check.sh leaves two).
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
MATRICES = ["lap2d_316", "lap2d_708", "lap3d_22", "lap3d_40"]
OPS = ["refactor", "factorize", "grad_logdet"]


def blas(python: str) -> str:
    code = "import corvane_cpp as c; b = c.extended.blas_info(); print(b['library'], b['threads'])"
    return subprocess.run([python, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip()


def time_one(python: str, matrix: Path) -> dict[str, float]:
    out = subprocess.run([python, str(HERE / "suite_worker.py"), "corvane-cholmod", str(matrix),
                          "--spd", "1", "--ops", ",".join(OPS), "--budget-ms", "1500",
                          "--max-reps", "20"], capture_output=True, text=True, check=True,
                         timeout=900).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return {row["op"]: row["ms"] for row in rows}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wheel-python", required=True)
    parser.add_argument("--system-python", default=str(HERE.parent / ".venv" / "bin" / "python"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--matrices", nargs="+", default=MATRICES, choices=MATRICES)
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    builds = {"system": args.system_python, "wheel": args.wheel_python}
    lines = [f"- {name}: OpenBLAS {blas(python)} (library, threads)"
             for name, python in builds.items()]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([sys.executable, str(HERE / "suite_matrices.py"), folder, "--families",
                        "lap2d", "lap3d"], check=True)
        times = {(m, b): [] for m in args.matrices for b in builds}
        for round_ in range(args.rounds):
            for m in args.matrices:
                for b, python in builds.items():
                    print(f"round {round_ + 1}: {m}, {b}", file=sys.stderr, flush=True)
                    times[m, b].append(time_one(python, Path(folder) / f"{m}.cvmx"))
    lines += ["", "| matrix | op | system (ms) | wheel (ms) | wheel / system |",
              "|---|---|---|---|---|"]
    for m in args.matrices:
        for op in OPS:
            med = {b: statistics.median(t[op] for t in times[m, b]) for b in builds}
            lines.append(f"| {m} | {op} | {med['system']:.1f} | {med['wheel']:.1f} | "
                         f"{med['wheel'] / med['system']:.3f} |")
    text = "\n".join(lines)
    print(text)
    if args.out:
        args.out.write_text(text + "\n")


if __name__ == "__main__":
    main()
