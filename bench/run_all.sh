#!/usr/bin/env bash
# Runs every benchmark binary that the build produced. BUILD_DIR names the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}

if [[ -x $build_dir/bench/bench_lode ]]; then
  echo "== bench_lode (lode vs SQLite)"
  "$build_dir/bench/bench_lode"
fi

if [[ -x $build_dir/bench/bench_prolly ]]; then
  echo "== bench_prolly (Prolly trees vs std::map and vs a full rebuild)"
  "$build_dir/bench/bench_prolly"
fi

if [[ -x $build_dir/bench/bench_model ]]; then
  echo "== bench_model (codec and hashes, with SHA2-256 through EVP as the same-run reference)"
  python3 bench/model/report.py "$build_dir/bench/bench_model"
fi

if [[ -x $build_dir/bench/bench_repo ]]; then
  echo "== bench_repo (commits and merges; see bench/repo/README.md for the references)"
  "$build_dir/bench/bench_repo"
fi

if [[ -x $build_dir/bench/bench_retrieve ]]; then
  echo "== bench_retrieve (vector search vs numpy, index builds vs a plain walk, execute vs search)"
  python3 bench/retrieve/report.py "$build_dir/bench/bench_retrieve"
  python3 bench/retrieve/retrieve_report.py "$build_dir/bench/bench_retrieve"
fi

if compgen -G "$build_dir/python/zudeda/_tavo*.so" >/dev/null; then
  echo "== bench_writes.py (Python writes, with sqlite3 and the 1,000-node repository as references)"
  PYTHONPATH="$PWD/$build_dir/python" python3 bench/bench_writes.py
  echo "== bench_reads.py (Python reads, with numpy and sqlite3 as references)"
  PYTHONPATH="$PWD/$build_dir/python" python3 bench/bench_reads.py
  echo "== bench_add_nodes.py (add_nodes from numpy vs the per-node loop)"
  PYTHONPATH="$PWD/$build_dir/python" python3 bench/bench_add_nodes.py
  echo "== bench_scale.py (100,000 nodes: costs that follow the change, against same-run references)"
  PYTHONPATH="$PWD/$build_dir/python" python3 bench/bench_scale.py --dir "$build_dir"
  echo "== bench_file_writes.py (writes on a repository file, beside memory and sqlite3 WAL+FULL)"
  PYTHONPATH="$PWD/$build_dir/python" python3 bench/bench_file_writes.py --dir "$build_dir"
  echo "== bench_file_commits.py (small durable commits on a 100,000-node file, beside sqlite3 WAL+FULL)"
  stats=()
  [[ -x $build_dir/lode_stats ]] && stats=(--stats "$build_dir/lode_stats")
  PYTHONPATH="$PWD/$build_dir/python" python3 bench/bench_file_commits.py "${stats[@]}" --dir "$build_dir"
  echo "== bench_pg.py (repositories in PostgreSQL on this machine against repository files)"
  PYTHONPATH="$PWD/$build_dir/python" python3 bench/bench_pg.py --dir "$build_dir"
  echo "== bench_pg_writers.py (writers sharing one repository in PostgreSQL: where merges dominate)"
  PYTHONPATH="$PWD/$build_dir/python" python3 bench/bench_pg_writers.py --dir "$build_dir"
fi
