#pragma once

#include "platform/core/ByteReader.h"
