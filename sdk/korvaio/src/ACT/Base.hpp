/*
 * Gives the ACT family its own configuration and device base types, which add nothing to the
 * library-wide ones.
 */
#pragma once

#include "Core/Device.hpp"

namespace KorvaIO::ACT {

class ConfigBase : public KorvaIO::ConfigBase {};

class Base : public KorvaIO::Base {};

}  // namespace KorvaIO::ACT
