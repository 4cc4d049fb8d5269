//go:build !windows

package main

import (
	"os"
	"path/filepath"
)

// renameDurably renames and then flushes the folder, without which the rename is on the disk only at the
// file system's next commit.
func renameDurably(from, to string) error {
	if err := os.Rename(from, to); err != nil {
		return err
	}
	return flushPath(filepath.Dir(to), os.O_RDONLY)
}
