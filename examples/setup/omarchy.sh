#!/bin/sh
# Runs after the packages and dotfiles are in place.
set -eu
mkdir -p "$HOME/.local/bin"
echo "omarchy setup done"
