// The pattern shared by the six family factories: a map from a one-byte device id to a maker
// that creates a fresh, value-initialised device seen through the family base. Header-only, so
// it is compiled into each program that creates devices.
#pragma once

#include <map>
#include <memory>
#include <utility>

namespace KorvaIO::Detail {

template <typename FamilyBase>
class MakerBaseOf {
 public:
  virtual ~MakerBaseOf() {}
  virtual std::unique_ptr<FamilyBase> Create() = 0;
};

template <typename FamilyBase, typename T>
class MakerOf : public MakerBaseOf<FamilyBase> {
 public:
  ~MakerOf() override {}
  // make_unique value-initialises: every member of the device starts zeroed.
  std::unique_ptr<FamilyBase> Create() override { return std::make_unique<T>(); }
};

template <typename FamilyBase, typename DeviceId>
class FactoryOf {
 public:
  using MakerBase = MakerBaseOf<FamilyBase>;

  template <unsigned char Id, typename T>
  void Register() {
    Register(Id, std::make_unique<MakerOf<FamilyBase, T>>());
  }

  // A second registration of an id replaces the first maker.
  void Register(unsigned char id, std::unique_ptr<MakerBase>&& maker) { makers[id] = std::move(maker); }

  // A new, uninitialised device, or an empty pointer for an id without a maker.
  std::unique_ptr<FamilyBase> Create(DeviceId device) {
    auto it = makers.find(static_cast<unsigned char>(device));
    if (it == makers.end() || !it->second) return nullptr;
    return it->second->Create();
  }

  std::map<unsigned char, std::unique_ptr<MakerBase>> makers;
};

}  // namespace KorvaIO::Detail
