module vornak

go 1.19
