// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>
