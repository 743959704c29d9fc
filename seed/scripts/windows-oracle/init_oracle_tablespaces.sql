SET VERIFY OFF
-- 青梭：Oracle 表空间与应用用户初始化（由 init_oracle.ps1 经 sqlplus 调用，需 SYSDBA 连接）
-- 位置参数：第 1 个为数据文件目录，第 2 个为应用用户（大写），第 3 个为应用用户口令。
-- 创建：用户名_DATA、用户名_IDX 两个数据表空间，用户名_TEMP 临时表空间，应用用户及开发所需的系统权限。
-- 可重复执行：已存在的表空间与用户会跳过，已存在用户的口令不会被修改。
-- 要求 Oracle 12c 及以上；CDB 根容器下若恰好有一个可读写 PDB，会自动切换到该 PDB。
-- 本文件保存为不带 BOM 的 UTF-8，调用方设置 NLS_LANG=AMERICAN_AMERICA.AL32UTF8。
SET FEEDBACK OFF
SET HEADING ON
SET SERVEROUTPUT ON SIZE UNLIMITED
SET LINESIZE 200
SET PAGESIZE 100
SET TAB OFF
WHENEVER SQLERROR EXIT SQL.SQLCODE
WHENEVER OSERROR EXIT FAILURE

DEFINE DATA_DIR = '&1'
DEFINE APP_USER = '&2'
DEFINE APP_PASS = '&3'

PROMPT == 检查实例与容器
DECLARE
  v_cdb VARCHAR2(3);
  v_cnt PLS_INTEGER;
BEGIN
  SELECT cdb INTO v_cdb FROM v$database;
  IF v_cdb = 'YES' AND SYS_CONTEXT('USERENV', 'CON_NAME') = 'CDB$ROOT' THEN
    SELECT COUNT(*) INTO v_cnt FROM v$pdbs WHERE name <> 'PDB$SEED' AND open_mode = 'READ WRITE';
    IF v_cnt <> 1 THEN
      RAISE_APPLICATION_ERROR(-20001, 'CDB root with ' || v_cnt
        || ' read-write PDBs: open exactly one PDB or initialise the PDB manually');
    END IF;
  END IF;
END;
/

SET HEADING OFF
COLUMN switch_stmt NEW_VALUE SWITCH_STMT NOPRINT
SELECT CASE
         WHEN d.cdb = 'YES' AND SYS_CONTEXT('USERENV', 'CON_NAME') = 'CDB$ROOT' THEN
           (SELECT 'ALTER SESSION SET CONTAINER = ' || MIN(p.name)
              FROM v$pdbs p
             WHERE p.name <> 'PDB$SEED' AND p.open_mode = 'READ WRITE')
         ELSE 'ALTER SESSION SET NLS_TERRITORY = AMERICA'
       END AS switch_stmt
  FROM v$database d;
&SWITCH_STMT;
SET HEADING ON

COLUMN db_name FORMAT A16
COLUMN container FORMAT A24
COLUMN version FORMAT A20
SELECT d.name AS db_name, SYS_CONTEXT('USERENV', 'CON_NAME') AS container, i.version
  FROM v$database d CROSS JOIN v$instance i;

PROMPT == 创建表空间（数据文件目录 &DATA_DIR）
DECLARE
  PROCEDURE ensure_ts(p_name VARCHAR2, p_ddl VARCHAR2) IS
    v_cnt PLS_INTEGER;
  BEGIN
    SELECT COUNT(*) INTO v_cnt FROM dba_tablespaces WHERE tablespace_name = p_name;
    IF v_cnt = 0 THEN
      EXECUTE IMMEDIATE p_ddl;
      DBMS_OUTPUT.PUT_LINE('created tablespace ' || p_name);
    ELSE
      DBMS_OUTPUT.PUT_LINE('tablespace exists, skipped: ' || p_name);
    END IF;
  END;
BEGIN
  ensure_ts('&APP_USER._DATA',
    'CREATE TABLESPACE &APP_USER._DATA DATAFILE ''&DATA_DIR.\&APP_USER._DATA01.DBF'''
    || ' SIZE 512M AUTOEXTEND ON NEXT 128M MAXSIZE 32G'
    || ' EXTENT MANAGEMENT LOCAL SEGMENT SPACE MANAGEMENT AUTO');
  ensure_ts('&APP_USER._IDX',
    'CREATE TABLESPACE &APP_USER._IDX DATAFILE ''&DATA_DIR.\&APP_USER._IDX01.DBF'''
    || ' SIZE 256M AUTOEXTEND ON NEXT 64M MAXSIZE 16G'
    || ' EXTENT MANAGEMENT LOCAL SEGMENT SPACE MANAGEMENT AUTO');
  ensure_ts('&APP_USER._TEMP',
    'CREATE TEMPORARY TABLESPACE &APP_USER._TEMP TEMPFILE ''&DATA_DIR.\&APP_USER._TEMP01.DBF'''
    || ' SIZE 256M AUTOEXTEND ON NEXT 64M MAXSIZE 16G');
END;
/

PROMPT == 创建应用用户 &APP_USER
DECLARE
  v_cnt PLS_INTEGER;
BEGIN
  SELECT COUNT(*) INTO v_cnt FROM dba_users WHERE username = '&APP_USER';
  IF v_cnt = 0 THEN
    EXECUTE IMMEDIATE 'CREATE USER &APP_USER IDENTIFIED BY "&APP_PASS"'
      || ' DEFAULT TABLESPACE &APP_USER._DATA TEMPORARY TABLESPACE &APP_USER._TEMP'
      || ' QUOTA UNLIMITED ON &APP_USER._DATA QUOTA UNLIMITED ON &APP_USER._IDX';
    DBMS_OUTPUT.PUT_LINE('created user &APP_USER');
  ELSE
    EXECUTE IMMEDIATE 'ALTER USER &APP_USER'
      || ' DEFAULT TABLESPACE &APP_USER._DATA TEMPORARY TABLESPACE &APP_USER._TEMP'
      || ' QUOTA UNLIMITED ON &APP_USER._DATA QUOTA UNLIMITED ON &APP_USER._IDX';
    DBMS_OUTPUT.PUT_LINE('user exists, password unchanged, tablespaces and quotas updated: &APP_USER');
  END IF;
END;
/

PROMPT == 授予系统权限
GRANT CREATE SESSION, CREATE TABLE, CREATE VIEW, CREATE SEQUENCE, CREATE PROCEDURE,
      CREATE TRIGGER, CREATE TYPE, CREATE SYNONYM, CREATE MATERIALIZED VIEW TO &APP_USER;

PROMPT == 表空间清单
COLUMN tablespace_name FORMAT A24
COLUMN contents FORMAT A10
COLUMN status FORMAT A8
COLUMN size_mb FORMAT 999,999,990
COLUMN max_mb FORMAT 999,999,990
SELECT t.tablespace_name, t.contents, t.status,
       ROUND(SUM(f.bytes) / 1048576) AS size_mb,
       ROUND(SUM(f.maxbytes) / 1048576) AS max_mb
  FROM dba_tablespaces t
  JOIN (SELECT tablespace_name, bytes, maxbytes FROM dba_data_files
        UNION ALL
        SELECT tablespace_name, bytes, maxbytes FROM dba_temp_files) f
    ON f.tablespace_name = t.tablespace_name
 GROUP BY t.tablespace_name, t.contents, t.status
 ORDER BY t.tablespace_name;

PROMPT == 用户 &APP_USER
COLUMN username FORMAT A24
COLUMN default_tablespace FORMAT A24
COLUMN temporary_tablespace FORMAT A24
COLUMN account_status FORMAT A16
SELECT username, default_tablespace, temporary_tablespace, account_status
  FROM dba_users WHERE username = '&APP_USER';

PROMPT TESS_INIT_OK
EXIT
