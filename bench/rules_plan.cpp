// One pass of all seven rules (in enforce) over a VM with 8 disks and
// 4 network cards: NewPlan, Apply, Fields. For scale, the same over a VM of
// the shape most guests of the sweep benchmark's generated cluster have: one
// disk, a CD-ROM drive, one network card.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decode/decode.h"
#include "rules/plan.h"
#include "rules/rules.h"

namespace {

using korvane::rules::Section;

// All seven rules in enforce mode; buildSet parses this text once per benchmark.
const char* const kRules = R"(
io_limits: enforce
discard: enforce
ssd: enforce
iothread: enforce
guest_agent: {mode: enforce, fstrim_cloned_disks: true}
startup: {mode: enforce, up: 30s, lxc: {up: 10s}}
net_rate: {mode: enforce, rate: 125}
)";

// Copies each top-level key of the parsed text into a Section by its scalar name and builds the
// set with an empty second argument; on a build error it prints the message and aborts, as no
// benchmark can run without the set.
korvane::rules::Set buildSet() {
  auto root = korvane::decode::Parse(kRules);
  Section section;
  for (auto it = root->begin(); it != root->end(); ++it) section[it->first.Scalar()] = it->second;
  auto set = korvane::rules::Build(section, {});
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().Message().c_str());
    std::abort();
  }
  return std::move(*set);
}

// The large guest: fifteen fixed keys plus eight disks and four network cards.
korvane::proxmox::ConfigMap guest() {
  korvane::proxmox::ConfigMap c{
      {"boot", "order=scsi0;ide2;net0"},
      {"cores", "4"},
      {"cpu", "x86-64-v2-AES"},
      {"digest", "4f1b1a2c3d4e5f60718293a4b5c6d7e8f9a0b1c2"},
      {"ide2", "none,media=cdrom"},
      {"memory", "8192"},
      {"meta", "creation-qemu=8.1.5,ctime=1718000000"},
      {"name", "web-01"},
      {"numa", "0"},
      {"onboot", "1"},
      {"ostype", "l26"},
      {"scsihw", "virtio-scsi-single"},
      {"smbios1", "uuid=5d7e0b1c-4b38-4c54-9a4e-1c2d3e4f5a6b"},
      {"sockets", "1"},
      {"vmgenid", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
  };
  // scsi0 to scsi5 on local-lvm, each with iothread=1.
  for (int i = 0; i < 6; ++i) {
    c["scsi" + std::to_string(i)] = "local-lvm:vm-100-disk-" + std::to_string(i) + ",iothread=1,size=32G";
  }
  // Two disks on local-zfs, so profiles gives them the pool profile rather than the defaults.
  c["sata0"] = "local-zfs:vm-100-disk-6,size=100G";
  c["virtio0"] = "local-zfs:vm-100-disk-7,cache=writeback,size=64G";
  // net0 to net3, the MAC's last digit being the card number.
  for (int i = 0; i < 4; ++i) {
    c["net" + std::to_string(i)] = "virtio=BC:24:11:00:00:0" + std::to_string(i) + ",bridge=vmbr0,firewall=1";
  }
  return c;
}

// The common shape: scsi0, a CD-ROM on ide2 and net0.
korvane::proxmox::ConfigMap typicalGuest() {
  return {
      {"boot", "order=scsi0;ide2;net0"},
      {"cores", "2"},
      {"cpu", "x86-64-v2-AES"},
      {"digest", "4f1b1a2c3d4e5f60718293a4b5c6d7e8f9a0b1c2"},
      {"ide2", "none,media=cdrom"},
      {"memory", "4096"},
      {"meta", "creation-qemu=8.1.5,ctime=1718000000"},
      {"name", "vm-100"},
      {"net0", "virtio=BC:24:11:00:00:00,bridge=vmbr0,firewall=1"},
      {"numa", "0"},
      {"onboot", "1"},
      {"ostype", "l26"},
      {"scsi0", "local-lvm:vm-100-disk-0,discard=on,size=32G"},
      {"scsihw", "virtio-scsi-single"},
      {"smbios1", "uuid=5d7e0b1c-4b38-4c54-9a4e-1c2d3e4f5a6b"},
      {"sockets", "1"},
      {"vmgenid", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
  };
}

// Maps a storage name to a limit profile and the label of its source: local-zfs gets iops_rd 800
// and iops_wr 600 from "pools.local-zfs", any other storage, such as local-lvm, mbps_rd 500 and
// mbps_wr 400 from "defaults".
std::pair<korvane::limits::Profile, std::string> profiles(const std::string& storage) {
  if (storage == "local-zfs") return {{{"iops_rd", 800}, {"iops_wr", 600}}, "pools.local-zfs"};
  return {{{"mbps_rd", 500}, {"mbps_wr", 400}}, "defaults"};
}

// The set is built once, outside the timed loop, so each iteration times only NewPlan, Apply and
// Fields; the summed field count goes to DoNotOptimize so none of the calls can be dropped.
void planGuests(benchmark::State& state, const korvane::proxmox::ConfigMap& config) {
  const auto set = buildSet();
  size_t fields = 0;
  for (auto _ : state) {
    // The copy stands for the map the watcher has just read; it is counted.
    auto plan = korvane::rules::NewPlan("pve1", korvane::proxmox::kQemu, 100, config, profiles);
    set.Apply(plan);
    fields += plan.Fields().size();
    benchmark::DoNotOptimize(plan.Notes().data());
  }
  benchmark::DoNotOptimize(fields);
  // kIsRate divides the iteration count by elapsed time, giving plans per second.
  state.counters["plans/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlanGuest(benchmark::State& state) { planGuests(state, guest()); }
BENCHMARK(BM_PlanGuest);

void BM_PlanTypicalGuest(benchmark::State& state) { planGuests(state, typicalGuest()); }
BENCHMARK(BM_PlanTypicalGuest);

// NewPlan alone (parsing the disks), for comparison.
void BM_NewPlanOnly(benchmark::State& state) {
  // Built once outside the loop, so only NewPlan and its disk parsing are timed.
  const auto config = guest();
  for (auto _ : state) {
    auto plan = korvane::rules::NewPlan("pve1", korvane::proxmox::kQemu, 100, config, profiles);
    benchmark::DoNotOptimize(plan.Disks().data());
  }
}
BENCHMARK(BM_NewPlanOnly);

}  // namespace

BENCHMARK_MAIN();
