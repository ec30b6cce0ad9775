# Sourced by bench/run and bench/peers: the build both measure and the 40 MiB
# boot sets of the boot-images figure. Expects the repository as the working
# directory; sets build, data, logs, bin, updater, kestcksum, kestpatch and boot_patch.
build=build-bench
data=$build/bench-data
logs=$build/bench-logs
bin=$build/bench/kest-bench

bench_build() {
  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_SANITIZE=OFF -DKEST_BENCH=ON >/dev/null || return 1
  cmake --build $build -j "${JOBS:-2}" \
    --target updater kest-sandbox kestcksum kestpatch cksum sfdisk kestsleep kest-bench kest-delta-bench peers-helper >/dev/null || return 1
  mkdir -p $data $logs
}

updater=$build/src/updater
kestcksum=$build/tools/kestcksum/kestcksum
kestpatch=$build/tools/kestpatch/kestpatch
boot_patch=$data/boot-patch

# Boot sets: 8 MiB kernel and 32 MiB ramdisk, old ones on the appliance's second
# boot partition, new ones in the patch (remade every run: it carries the
# updater just built).
bench_boot_sets() {
  if [ ! -f $data/old-boot/.done ]; then
    rm -rf $data/old-boot && cp -a examples/appliance/kestboot2 $data/old-boot
    head -c 8M /dev/urandom > $data/old-boot/zImage
    head -c 32M /dev/urandom > $data/old-boot/rd.gz
    $kestcksum make $data/old-boot >/dev/null && touch $data/old-boot/.done
  fi
  if [ ! -f $data/new-boot/.done ]; then
    rm -rf $data/new-boot && mkdir -p $data/new-boot
    head -c 8M /dev/urandom > $data/new-boot/zImage
    head -c 32M /dev/urandom > $data/new-boot/rd.gz
    touch $data/new-boot/.done
  fi
  examples/patch/make-patch $boot_patch $updater $kestpatch >/dev/null || return 1
  cp $data/new-boot/zImage $data/new-boot/rd.gz $boot_patch/ && $kestcksum make $boot_patch >/dev/null
}
