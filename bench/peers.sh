# Sourced by the benchmark scripts: the pinned npm packages of bench/peers/
# (DuckDB and Polars), installed once and again only when the lock changes.
# Needs $root and $bench set.
install_peers() {
  command -v node >/dev/null && command -v npm >/dev/null || "$root/scripts/deps" nodejs npm
  peers=$bench/peers
  if ! cmp -s "$peers/package-lock.json" "$peers/node_modules/.installed-lock.json"; then
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$peers/package-lock.json" "$peers/node_modules/.installed-lock.json"
  fi
}
