//go:build windows

package main

import (
	"syscall"
	"unsafe"
)

var moveFileEx = syscall.NewLazyDLL("kernel32.dll").NewProc("MoveFileExW")

const (
	moveFileReplaceExisting = 0x1
	moveFileWriteThrough    = 0x8
)

// renameDurably is os.Rename (MoveFileExW over the destination) with the rename written through.
func renameDurably(from, to string) error {
	fromW, err := syscall.UTF16PtrFromString(from)
	if err != nil {
		return err
	}
	toW, err := syscall.UTF16PtrFromString(to)
	if err != nil {
		return err
	}
	ok, _, callErr := moveFileEx.Call(uintptr(unsafe.Pointer(fromW)), uintptr(unsafe.Pointer(toW)),
		moveFileReplaceExisting|moveFileWriteThrough)
	if ok == 0 {
		return callErr
	}
	return nil
}
