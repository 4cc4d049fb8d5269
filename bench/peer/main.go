// The peer that scripts/bench measures the service against: the two endpoints the add-in uses, written as
// a Go programmer would write them with the standard library alone (net/http's server and client,
// mime/multipart's streaming reader, encoding/json), from the web API as the README describes it. Only for
// the benchmark; it checks less than the service does (no Host or Origin rules, no name rules, no limits).
//
//	bench-peer -port <port> -config <config.json> [-in-place] [-flush-renamed]
//
// By default an upload is kept the way the service keeps it, durably: a temporary file in the tenant folder,
// flushed to the disk, then renamed over the destination and the rename itself put on the disk (on Linux
// the folder flushed, on Windows the rename written through: durable.go). With -in-place the destination is
// truncated and written where it is and never flushed, the way such a handler is usually written first.
// -flush-renamed also flushes the renamed file, which is what puts the rename on the disk under wine, whose
// rename writes nothing through.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

type storage struct {
	Mandant string
	Path    string
}

type settings struct {
	Storages    []storage
	KavranoUrls []string
}

var (
	config       settings
	inPlace      bool
	flushRenamed bool
	// One client for the process, holding as many idle connections to Kavrano as the service's cache does.
	kavrano = &http.Client{
		Timeout: 30 * time.Second,
		Transport: &http.Transport{
			MaxIdleConns:        64,
			MaxIdleConnsPerHost: 64,
			IdleConnTimeout:     60 * time.Second,
		},
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
	}
)

func answer(w http.ResponseWriter, status int, text string) {
	body, _ := json.Marshal(text)
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	w.Write(body)
}

func allowed(url string) bool {
	for _, entry := range config.KavranoUrls {
		if strings.EqualFold(strings.TrimSuffix(entry, "/"), strings.TrimSuffix(url, "/")) {
			return true
		}
	}
	return false
}

// ask sends one session query and decodes its answer into record.
func ask(r *http.Request, path string, record any) (int, error) {
	base := r.Header.Get("kvPublicUrl")
	request, err := http.NewRequest(http.MethodGet, strings.TrimSuffix(base, "/")+path, nil)
	if err != nil {
		return 0, err
	}
	request.Header.Set("KvSessionId", r.Header.Get("kvSessionId"))
	response, err := kavrano.Do(request)
	if err != nil {
		return 0, err
	}
	defer response.Body.Close()
	if err := json.NewDecoder(response.Body).Decode(record); err != nil {
		return 0, err
	}
	return response.StatusCode, nil
}

func admit(w http.ResponseWriter, r *http.Request) bool {
	if url := r.Header.Get("kvPublicUrl"); !allowed(url) {
		answer(w, http.StatusForbidden, fmt.Sprintf("Kavrano-URL %s ist nicht freigegeben", url))
		return false
	}
	return true
}

func check(w http.ResponseWriter, r *http.Request) {
	if !admit(w, r) {
		return
	}
	var info struct{ Version any }
	status, err := ask(r, "/kvapi/v4/KAV/Info", &info)
	switch {
	case err != nil:
		answer(w, http.StatusBadRequest, err.Error())
	case status != http.StatusOK:
		answer(w, http.StatusForbidden, "Falsche Anmeldedaten")
	default:
		answer(w, http.StatusOK, fmt.Sprintf("Abfrage an Rest API v.%v erfolgreich", info.Version))
	}
}

func upload(w http.ResponseWriter, r *http.Request) {
	if !admit(w, r) {
		return
	}
	var login struct{ Datenbank struct{ Name string } }
	status, err := ask(r, "/kvapi/v4/KAV/Login", &login)
	if err != nil {
		answer(w, http.StatusBadRequest, err.Error())
		return
	}
	if status != http.StatusOK {
		answer(w, http.StatusForbidden, "Falsche Anmeldedaten")
		return
	}
	folder := ""
	for _, entry := range config.Storages {
		if entry.Mandant == login.Datenbank.Name {
			folder = entry.Path
		}
	}
	if folder == "" {
		answer(w, http.StatusBadRequest, fmt.Sprintf("Kein Dateipfad für den Mandanten %s konfiguriert", login.Datenbank.Name))
		return
	}
	form, err := r.MultipartReader()
	if err != nil {
		answer(w, http.StatusInternalServerError, err.Error())
		return
	}
	for {
		part, err := form.NextPart()
		if err != nil {
			answer(w, http.StatusInternalServerError, "no file in the form")
			return
		}
		if part.FormName() != "file" || part.FileName() == "" {
			continue
		}
		name := filepath.Base(part.FileName())
		if err := store(filepath.Join(folder, name), part); err != nil {
			answer(w, http.StatusInternalServerError, err.Error())
			return
		}
		answer(w, http.StatusOK, fmt.Sprintf("Datei %s wurde abgelegt", name))
		return
	}
}

func store(destination string, data io.Reader) error {
	if inPlace {
		file, err := os.Create(destination)
		if err != nil {
			return err
		}
		_, err = io.Copy(file, data)
		if closeErr := file.Close(); err == nil {
			err = closeErr
		}
		return err
	}
	file, err := os.CreateTemp(filepath.Dir(destination), filepath.Base(destination)+".*.tmp")
	if err != nil {
		return err
	}
	_, err = io.Copy(file, data)
	if err == nil {
		err = file.Sync()
	}
	if closeErr := file.Close(); err == nil {
		err = closeErr
	}
	if err == nil {
		err = renameDurably(file.Name(), destination)
	}
	if err != nil {
		os.Remove(file.Name())
		return err
	}
	if flushRenamed {
		err = flushPath(destination, os.O_WRONLY)
	}
	return err
}

// flushPath opens the file or folder with flag and flushes it to the disk.
func flushPath(name string, flag int) error {
	file, err := os.OpenFile(name, flag, 0)
	if err != nil {
		return err
	}
	err = file.Sync()
	if closeErr := file.Close(); err == nil {
		err = closeErr
	}
	return err
}

func main() {
	port := flag.Int("port", 12333, "port on 127.0.0.1")
	configFile := flag.String("config", "config.json", "the service's config.json")
	flag.BoolVar(&inPlace, "in-place", false, "write the destination in place, without a flush")
	flag.BoolVar(&flushRenamed, "flush-renamed", false, "flush the renamed file after the rename as well")
	flag.Parse()
	bytes, err := os.ReadFile(*configFile)
	if err != nil {
		log.Fatal(err)
	}
	if err := json.Unmarshal(bytes, &config); err != nil {
		log.Fatal(err)
	}
	http.HandleFunc("/check", check)
	http.HandleFunc("/upload", upload)
	listener, err := net.Listen("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(*port)))
	if err != nil {
		log.Fatal(err)
	}
	log.Fatal(http.Serve(listener, nil))
}
