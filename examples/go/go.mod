module example.com/quorvel-notes

go 1.19
